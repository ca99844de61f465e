// Console templates (288-291, 124, 293) through the dispatch on SQLite and PostgreSQL: pages in
// id order, creation only with dictionary codes, deletion only of what may go, binding checked
// for every id and told after the commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/core/records/resources.h"
#include "tests/libcommon/syslog_capture.h"
#include "tests/qxlinuxserver/core/console_store_fixture.h"

namespace {

using namespace qx::test::console;
using qx::bytes;

// Success leaves the error code unset, so -1 stands for "no error" and the case tables can use a
// negative code as their success mark.
long error_code(const qx::manager::response_ptr& R) { return R->error.code.get_dirty() ? R->error.code.get() : -1; }

// The ids keep the order of the reply's records, so comparing the result with a list checks the
// order of a page as well as its content.
std::vector<long long> template_ids(const qx::field_data& Data) {
    std::vector<std::shared_ptr<qx::manager::pattern>> records;
    Data.records >> records;
    std::vector<long long> out;
    for (const auto& r : records) out.push_back(r->id.get());
    return out;
}

// Each test gets its own rig on the backend under test, with three new user templates and three
// workstations. Cases inside one test share that store, so a later case may depend on what an
// earlier one left.
class template_test : public ::testing::TestWithParam<backend> {
protected:
    // Runs once before the first SetUp, so the plug-in path is already set when a rig is built.
    static void SetUpTestSuite() { qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so"); }
    void SetUp() override {
        rig_ = std::make_unique<console_rig>(GetParam(), "qx_tpl_");
        // The requests below use algId 7 and fsType 2 as known codes and algId 8 as an unknown
        // one. Changing these rows changes which creation cases succeed.
        rig_->db().execute("INSERT INTO dictionary_alg (AlgID, AlgName) VALUES (7, 'gost');");
        rig_->db().execute("INSERT INTO dictionary_fstype (FsTypeID, FsTypeName) VALUES (2, 'ext4');");
        ws1_ = rig_->add_station("ws1");
        ws2_ = rig_->add_station("ws2");
        // The two false flags make the station that binding and unbinding answer with code 8,
        // unlike a station that merely has no template bound.
        keyless_ = rig_->add_station("keyless", false, false);
        // Gives t0, t1 and t2 in rising id order. The paging test relies on that order, and its
        // filter case on ids_[1] being named "t1".
        for (int i = 0; i < 3; ++i) ids_.push_back(add_template("t" + std::to_string(i)));
    }
    // Inserts straight into the store and bypasses action 289, so it can make rows that creation
    // refuses or overrides, such as liveStatus 3 or recType 3. The defaults give a new user
    // template, the kind that may be deleted.
    long long add_template(const std::string& Name, long LiveStatus = 1, long RecType = 1) {
        qx::sql_param row = {{"name", Name},         {"algId", 7LL},          {"resType", 3L},
                             {"recType", RecType},   {"size", 9L},            {"fsType", 2L},
                             {"access", 1L},         {"folder", Name},        {"uuid", qx::uuid::generate()},
                             {"mountPoint", "/mnt/" + Name}, {"description", Name}, {"liveStatus", LiveStatus},
                             {"preprequired", false}};
        return rig_->db().insert(qx::db_insert::pattern().create(row));
    }
    // Counts the rows of the paging statement from offset 0 with limit -1 and an empty filter.
    // Templates marked as deleted drop out of it, which is what the deletion test measures.
    std::size_t live_templates() {
        return rig_->db().select(qx::db_select::patterns().all_patterns(qx::property<long long>(0LL),
                                                                        qx::property<long long>(-1LL), qx::datafilter()))
            .size();
    }
    // Builds a JSON array for pasting into a request: {4, 9} gives "[4,9]" and an empty list gives
    // "[]".
    std::string ids(std::initializer_list<long long> List) const {
        std::string out;
        for (long long id : List) out += (out.empty() ? "" : ",") + std::to_string(id);
        return "[" + out + "]";
    }

    std::unique_ptr<console_rig> rig_;
    console_rig::station_rows ws1_, ws2_, keyless_;
    std::vector<long long> ids_;
};

TEST_P(template_test, pages_are_in_id_order_and_bounded) {
    struct page_case {
        std::string name;
        std::string data;
        long code;
        std::vector<long long> ids;
        long long total;  // -1: no totalCount
    };
    // With three templates, offset 2 and limit 2 leave one id while the total stays 3. Past the
    // end there are no ids and totalCount is absent, not 0. The filter must use the field name of
    // the reply, "name"; the column name TempName is refused with 21.
    const std::vector<page_case> cases = {
        {"default page", "{}", -1, ids_, 3},
        {"first of two pages", R"({"offset":0,"limit":2})", -1, {ids_[0], ids_[1]}, 3},
        {"second of two pages", R"({"offset":2,"limit":2})", -1, {ids_[2]}, 3},
        {"limit -1 is the default page", R"({"limit":-1})", -1, ids_, 3},
        {"offset past the end", R"({"offset":10})", -1, {}, -1},
        {"negative offset", R"({"offset":-1})", 5, {}, -1},
        {"filter", R"({"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"name","value":"t1"}]}})", -1,
         {ids_[1]}, 1},
        {"filter on a field outside the statement", R"({"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"TempName","value":"t1"}]}})",
         21, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = rig_->run(R"({"action":288,"data":)" + c.data + "}");
        EXPECT_EQ(error_code(reply), c.code) << reply->error.from.get();
        // An error reply has no page to compare, so those cases end with the code.
        if (c.code >= 0) continue;
        EXPECT_EQ(template_ids(reply->data), c.ids);
        // An unset totalCount is read as -1, which keeps "absent" apart from a real total of 0.
        EXPECT_EQ(reply->data.totalCount.get_dirty() ? reply->data.totalCount.get() : -1, c.total);
    }
}

TEST_P(template_test, creation_takes_only_dictionary_codes_and_a_new_status) {
    // A valid record that asks for recType 3. The rows read back at the end must hold recType 1
    // all the same, so the requested value is not taken over.
    const std::string good = R"({"name":"n","algId":7,"resType":3,"fsType":2,"size":5,"recType":3})";
    struct create_case {
        std::string name;
        std::string records;
        long code;
        std::size_t created;
    };
    // The refused lists put the valid record first and the bad one second. A created count of 0
    // therefore shows that one bad record keeps the whole list out, not just itself.
    const std::vector<create_case> cases = {
        {"two records", good + "," + good, -1, 2},
        {"no records", "", -1, 0},
        {"explicitly new", R"({"name":"n","algId":7,"resType":3,"fsType":2,"liveStatus":1})", -1, 1},
        {"created active", good + R"(,{"name":"n","algId":7,"resType":3,"fsType":2,"liveStatus":3})", 5, 0},
        {"unknown algorithm", good + R"(,{"name":"n","algId":8,"resType":3,"fsType":2})", 5, 0},
        {"unknown resource type", good + R"(,{"name":"n","algId":7,"resType":9,"fsType":2})", 5, 0},
        {"no file-system type", good + R"(,{"name":"n","algId":7,"resType":3})", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew per case because the successful cases add up: 3 live templates at first,
        // then 5 after "two records" and 6 after "explicitly new".
        const std::size_t before = live_templates();
        EXPECT_EQ(error_code(rig_->run(R"({"action":289,"data":{"records":[)" + c.records + "]}}")), c.code);
        // The difference is unsigned, so a loss of templates would wrap to a huge number and fail
        // as well.
        EXPECT_EQ(live_templates() - before, c.created);
    }
    // New templates are user templates in status new, each with its own uuid.
    std::vector<std::shared_ptr<qx::storage_row::pattern>> rows = rig_->db().select(
        qx::db_select::patterns().all_patterns(qx::property<long long>(3LL), qx::property<long long>(10LL), qx::datafilter()));
    // Offset 3 skips t0 to t2 of the fixture. What remains are the two rows of "two records" and
    // the one of "explicitly new", so 2 + 1 = 3 also confirms that the refused cases left nothing.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0]->get<qx::uuid>("uuid"), rows[1]->get<qx::uuid>("uuid"));
    for (const auto& r : rows) {
        // The column is read as long and as long long and the readings are added. The sum is 1
        // when one reading gives 1 and the other 0, so the check does not depend on which integer
        // type the row holds.
        EXPECT_EQ(r->get<long>("recType") + r->get<long long>("recType"), 1);
        EXPECT_EQ(r->get<long>("liveStatus") + r->get<long long>("liveStatus"), 1);
        EXPECT_NE(r->get<qx::uuid>("uuid"), qx::uuid());
    }
}

TEST_P(template_test, only_a_new_unbound_user_template_is_deleted) {
    // Status 3 makes this template active and the next one is a system template by recType 3. With
    // the fixture's three that gives 5 live templates, the count expected until a deletion
    // succeeds.
    const long long active = add_template("active", 3);
    const long long system = add_template("system", 1, 3);
    // Binds ids_[2] through the console itself, so the "bound template" case meets a binding made
    // the normal way.
    ASSERT_EQ(error_code(rig_->run(R"({"action":124,"data":{"awId":)" + std::to_string(ws1_.aw) + R"(,"ids":)" +
                                   ids({ids_[2]}) + "}}")),
              -1);
    struct delete_case {
        std::string name;
        std::string data;
        long code;
        std::size_t live_after;
    };
    // The refused lists start with ids_[0], which could be deleted alone. The count staying at 5
    // proves that nothing of a mixed list goes. Order matters: "new and unbound" takes the count
    // from 5 to 3, and "already deleted" needs that deletion behind it.
    const std::vector<delete_case> cases = {
        {"no ids", "{}", 5, 5},
        {"active template", R"({"ids":)" + ids({ids_[0], active}) + "}", 5, 5},
        {"system template", R"({"ids":)" + ids({ids_[0], system}) + "}", 5, 5},
        {"bound template", R"({"ids":)" + ids({ids_[0], ids_[2]}) + "}", 5, 5},
        {"unknown id", R"({"ids":)" + ids({ids_[0], 9999}) + "}", 5, 5},
        {"new and unbound", R"({"ids":)" + ids({ids_[0], ids_[1]}) + "}", -1, 3},
        {"already deleted", R"({"ids":)" + ids({ids_[0]}) + "}", 5, 3},
        // An empty list is given: nothing to delete.
        {"empty list", R"({"ids":[]})", -1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_code(rig_->run(R"({"action":290,"data":)" + c.data + "}")), c.code);
        EXPECT_EQ(live_templates(), c.live_after);
    }
}

TEST_P(template_test, binding_checks_every_id_and_tells_the_workstation_after_the_commit) {
    // Ids is pasted in as raw JSON, so a case can pass "[]" as well as a filled list.
    const auto bind = [&](long long Aw, const std::string& Ids) {
        return rig_->run(R"({"action":124,"data":{"awId":)" + std::to_string(Aw) + R"(,"ids":)" + Ids + "}}");
    };
    // Reads the binding back through action 291, whose "ids" are workstation ids while the records
    // returned are templates.
    const auto bound = [&](long long Aw) {
        auto reply = rig_->run(R"({"action":291,"data":{"ids":[)" + std::to_string(Aw) + "]}}");
        return template_ids(reply->data);
    };
    struct bind_case {
        std::string name;
        long long aw;
        std::string ids;
        long code;
        std::vector<long long> bound_after;
    };
    // The cases run on one store in this order. The first five must leave the workstation unbound,
    // then ids_[1] is bound, and "rebind" replaces it with ids_[2]. The unknown id stands first in
    // one list and last in the other, so checking just one end would be noticed.
    const std::vector<bind_case> cases = {
        {"no ids", ws1_.aw, "null", 5, {}},
        // An empty list is given: nothing to bind, nobody told.
        {"empty ids", ws1_.aw, "[]", -1, {}},
        {"unknown first, valid last", ws1_.aw, ids({9999, ids_[1]}), 5, {}},
        {"valid first, unknown last", ws1_.aw, ids({ids_[1], 9999}), 5, {}},
        {"workstation without key container", keyless_.aw, ids({ids_[1]}), 8, {}},
        {"two ids: the last binds", ws1_.aw, ids({ids_[0], ids_[1]}), -1, {ids_[1]}},
        {"rebind", ws1_.aw, ids({ids_[2]}), -1, {ids_[2]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "null" is a mark of this table: the request then has no "ids" member at all, which is
        // refused with 5, while an empty list succeeds.
        const auto reply = c.ids == "null" ? rig_->run(R"({"action":124,"data":{"awId":)" + std::to_string(c.aw) + "}}")
                                           : bind(c.aw, c.ids);
        EXPECT_EQ(error_code(reply), c.code);
        EXPECT_EQ(bound(c.aw), c.bound_after);
        // The outbox of ws1 is read in the keyless case too, where it must be empty. Taking the
        // mail also empties the outbox, so a case counts just its own.
        const auto mail = rig_->take_mail(ws1_.id);
        // Success alone is not enough for a mail: "empty ids" succeeds with -1 but binds nothing,
        // so 0 is expected there.
        ASSERT_EQ(mail.size(), c.code < 0 && !c.bound_after.empty() ? 1u : 0u);
        if (mail.empty()) continue;
        EXPECT_EQ(mail[0]->action.get(), 1292);
        std::vector<std::shared_ptr<qx::agent::pattern>> sent;
        mail[0]->data.records >> sent;
        ASSERT_EQ(sent.size(), 1u);
        // When two ids were given the mail carries one record, the template that ended up bound,
        // and not the whole list.
        EXPECT_EQ(sent[0]->id.get(), c.bound_after[0]);
        EXPECT_NE(sent[0]->uuid.get(), qx::uuid());
    }
    // A workstation bound to a deleted template gets a new binding, not a second row.
    rig_->db().execute("UPDATE templates SET TempIsDelete = TRUE WHERE TempID = " + std::to_string(ids_[2]) + ";");
    // The deleted template no longer shows as bound, although no unbinding was requested.
    EXPECT_TRUE(bound(ws1_.aw).empty());
    ASSERT_EQ(error_code(bind(ws1_.aw, ids({ids_[0]}))), -1);
    rig_->take_mail(ws1_.id);
    // Bringing the old template back exposes a leftover row: had the new binding been added beside
    // the old one, action 291 would now return ids_[2] as well as ids_[0].
    rig_->db().execute("UPDATE templates SET TempIsDelete = FALSE WHERE TempID = " + std::to_string(ids_[2]) + ";");
    EXPECT_EQ(bound(ws1_.aw), std::vector<long long>{ids_[0]});
}

// The binding is committed before the mail: a refused mail answers 13 naming the workstation it
// missed, so the console can tell it from a refused change.
TEST_P(template_test, a_refused_binding_mail_names_the_workstation) {
    // Copied by value into the refusal predicate, which refuses mail for this one station. The
    // predicate is cleared again right after the request.
    const bytes refused = ws1_.id;
    *rig_->refuse = [refused](const bytes& Station) { return Station == refused; };
    const auto reply =
        rig_->run(R"({"action":124,"data":{"awId":)" + std::to_string(ws1_.aw) + R"(,"ids":)" + ids({ids_[0]}) + "}}");
    *rig_->refuse = nullptr;
    EXPECT_EQ(error_code(reply), 13);
    EXPECT_NE(reply->error.from.get().find("workstation " + std::to_string(ws1_.aw)), std::string::npos)
        << reply->error.from.get();
    // Reading the binding back shows that the change stayed stored although the answer was an
    // error.
    const auto bound = rig_->run(R"({"action":291,"data":{"ids":[)" + std::to_string(ws1_.aw) + "]}}");
    EXPECT_EQ(template_ids(bound->data), std::vector<long long>{ids_[0]});
}

// Two bindings of one workstation at once: the template it is told of last is the one bound last.
TEST_P(template_test, a_workstation_is_told_the_binding_stored_last) {
    const auto bind = [&](long long Id) {
        return R"({"action":124,"data":{"awId":)" + std::to_string(ws1_.aw) + R"(,"ids":)" + ids({Id}) + "}}";
    };
    // The competing request for ids_[1] is handed over before the first one runs, and its reply is
    // collected from the returned handle afterwards. Both must succeed, with ids_[1] the binding
    // that is stored in the end.
    auto other = rig_->cut_in(ws1_.id, bind(ids_[1]));
    EXPECT_EQ(error_code(rig_->run(bind(ids_[0]))), -1);
    EXPECT_EQ(error_code(other->get()), -1);
    *rig_->refuse = nullptr;
    const auto reply = rig_->run(R"({"action":291,"data":{"ids":[)" + std::to_string(ws1_.aw) + "]}}");
    EXPECT_EQ(template_ids(reply->data), std::vector<long long>{ids_[1]});
    // Both bindings send their own mail, so two are expected. The last in the outbox must name the
    // same template as the store, or the workstation would go on using ids_[0].
    const auto mail = rig_->take_mail(ws1_.id);
    ASSERT_EQ(mail.size(), 2u);
    std::vector<std::shared_ptr<qx::agent::pattern>> sent;
    mail.back()->data.records >> sent;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->id.get(), ids_[1]);
}

TEST_P(template_test, unbinding_is_all_or_nothing_and_tells_each_workstation) {
    for (long long aw : {ws1_.aw, ws2_.aw})
        ASSERT_EQ(error_code(rig_->run(R"({"action":124,"data":{"awId":)" + std::to_string(aw) + R"(,"ids":)" +
                                       ids({ids_[0]}) + "}}")),
                  -1);
    // The bindings above left one mail in each outbox. They are removed here so that later counts
    // see just what unbinding sends.
    rig_->take_mail(ws1_.id);
    rig_->take_mail(ws2_.id);
    // The workstation without a binding fails the request before anything is removed.
    const auto refused = rig_->run(R"({"action":293,"data":{"ids":)" + ids({ws1_.aw, keyless_.aw}) + "}}");
    // The bound ws1 comes first in both refused lists, so a removal before the check of the second
    // id would show. The codes differ by cause: 8 for the station without a key container, 5 for
    // one with nothing bound.
    EXPECT_EQ(error_code(refused), 8);
    const auto unbound = rig_->add_station("unbound");
    EXPECT_EQ(error_code(rig_->run(R"({"action":293,"data":{"ids":)" + ids({ws1_.aw, unbound.aw}) + "}}")), 5);
    EXPECT_TRUE(rig_->take_mail(ws1_.id).empty());
    const auto reply291 = rig_->run(R"({"action":291,"data":{"ids":)" + ids({ws2_.aw, unbound.aw, ws1_.aw}) + "}}");
    // Three workstations are asked for and two records come back: the unbound one adds nothing,
    // and the shared template appears once per workstation bound to it.
    EXPECT_EQ(template_ids(reply291->data), (std::vector<long long>{ids_[0], ids_[0]}));

    ASSERT_EQ(error_code(rig_->run(R"({"action":293,"data":{"ids":)" + ids({ws2_.aw, ws1_.aw}) + "}}")), -1);
    for (const auto* s : {&ws1_, &ws2_}) {
        const auto mail = rig_->take_mail(s->id);
        ASSERT_EQ(mail.size(), 1u);
        EXPECT_EQ(mail[0]->action.get(), 1292);
        // Unbinding uses the same action 1292 as binding. The empty record list is what tells the
        // workstation that it has no template.
        EXPECT_TRUE(mail[0]->data.records.array.empty());
    }
    EXPECT_TRUE(template_ids(rig_->run(R"({"action":291,"data":{"ids":)" + ids({ws1_.aw, ws2_.aw}) + "}}")->data).empty());
    EXPECT_EQ(error_code(rig_->run(R"({"action":291,"data":{}})")), 5);
    // 292 has no entry in the console's action map, so it is answered as an unmapped action with
    // 10.
    EXPECT_EQ(error_code(rig_->run(R"({"action":292,"data":{"ids":[1]}})")), 10);
}

INSTANTIATE_TEST_SUITE_P(backends, template_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

// Every template change is audited with its ids and the administrator. The body runs in a child
// process, so the ids come back in the records themselves.
TEST(template_audit, changes_are_recorded_with_their_ids) {
    // Set before the capture starts, so the child process that runs the body has it as well.
    qx::crypto::set_plugin_file(qx_test::plugin_dir() + "/liborvcrypto.so");
    auto result = qx_test::capture_syslog(
        [&] {
            console_rig rig(sqlite_backend(), "qx_tpl_audit_");
            rig.db().execute("INSERT INTO dictionary_alg (AlgID, AlgName) VALUES (7, 'gost');");
            rig.db().execute("INSERT INTO dictionary_fstype (FsTypeID, FsTypeName) VALUES (2, 'ext4');");
            const long long aw = rig.add_station("ws1").aw;
            bool ok = !rig.run(R"({"action":289,"data":{"records":[{"name":"n","algId":7,"resType":3,"fsType":2}]}})")
                           ->error.code.get_dirty();
            // The new template's id is read with a page request, since creation is checked for
            // success alone. That request must leave no audit record, as exactly 4 are expected
            // for the four changes.
            const auto page = template_ids(rig.run(R"({"action":288,"data":{}})")->data);
            if (!ok || page.size() != 1) return false;
            const std::string t = std::to_string(page[0]), w = std::to_string(aw);
            // The order is forced by the deletion rule: a bound template cannot be deleted, so it
            // is bound, unbound and then deleted.
            for (const std::string& text : {R"({"action":124,"data":{"awId":)" + w + R"(,"ids":[)" + t + "]}}",
                                            R"({"action":293,"data":{"ids":[)" + w + "]}}",
                                            R"({"action":290,"data":{"ids":[)" + t + "]}}"})
                ok &= !rig.run(text)->error.code.get_dirty();
            return ok;
        },
        4);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.records.size(), 4u);
    // Returns the text between Prefix and the next "]": "Created template [12]" gives "12". A
    // missing prefix gives "?", which the check below rejects.
    const auto id_after = [](const std::string& R, const std::string& Prefix) {
        const std::size_t at = R.find(Prefix);
        if (at == std::string::npos) return std::string("?");
        const std::size_t from = at + Prefix.size();
        return R.substr(from, R.find(']', from) - from);
    };
    const std::string t = id_after(result.records[0], "Created template [");
    const std::string w = id_after(result.records[1], "Template added to workstation [");
    // Without this check an empty id would build the expected text "Created template []", and a
    // record lacking its id would pass.
    EXPECT_FALSE(t.empty() || t == "?" || w.empty() || w == "?");
    const std::vector<std::string> expected = {"Created template [" + t + "]",
                                               "Template added to workstation [" + w + "]: template [" + t + "]",
                                               "Template removed from workstation [" + w + "]",
                                               "Deleted template [" + t + "]"};
    // Records are compared by position, so they must arrive in the order in which the changes were
    // made.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& r = result.records[i];
        EXPECT_NE(r.find(expected[i]), std::string::npos) << r;
        EXPECT_NE(r.find("qxmgr"), std::string::npos) << r;
        EXPECT_NE(r.find("\"RESULT\":\"success\""), std::string::npos) << r;
        EXPECT_NE(r.find("\"LOGIN\":\""), std::string::npos) << r;
    }
}

}  // namespace
