// Console actions 304, 352 and 353 through the dispatch on SQLite and PostgreSQL: the event
// journal, pages of notifications and notifications written by a console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/core/records/events.h"
#include "libcommon/os/qxuuid.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

// Fixture for the journal and notification tests. It seeds journal rows with direct inserts and
// reads notifications back from the events store, so a test compares a console reply with storage
// without relying on the action under test for both sides.
class events_test : public handler_test {
protected:
    // Only the uuid and the text vary. All rows share one createDate, so sorting by date alone
    // could not produce the m0 to m3 order the journal test expects.
    void add_event(const qx::uuid& Id, const std::string& Text) {
        db().insert(qx::db_insert::event().create(qx::sql_param{
            {"uuid", Id}, {"hostName", std::string("ws1")}, {"userName", std::string("alice")}, {"eventType", 1L},
            {"code", 7L}, {"resType", 3L}, {"resUuid", res_}, {"text", Text}, {"readStatus", true}, {"state", 0L},
            {"createDate", std::string("2024-05-06T07:08:09")}}));
    }
    // Each entry is the title, then "@d" if a date is stored or "@-" if it is empty. The exact
    // time is left out because a date stamped on arrival cannot be predicted.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        qx::datafilter none;
        for (const auto& r : stores_->events->select(qx::db_select::notify().all(0LL, 1000LL, none)))
            out.push_back(r->get<std::string>("title") + "@" + (r->get<std::string>("createDate").empty() ? "-" : "d"));
        return out;
    }
    // gtest builds a new fixture for each test, so all events of one test share this resource and
    // no two tests do.
    qx::uuid res_ = qx::uuid::generate();
};

TEST_P(events_test, the_journal_in_event_order_paged_when_asked) {
    std::vector<qx::uuid> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(qx::uuid::generate());
        add_event(ids.back(), "m" + std::to_string(i));
    }
    const answer all = send(R"({"action":304})");
    // The reply text goes into the failure message, and the assertion stops the test before
    // records are read from an error reply.
    ASSERT_EQ(all.error(), -1) << all.text;
    const auto events = all.records<qx::manager::event>();
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->type.get(), 9);
        EXPECT_EQ(events[i]->text.get(), "m" + std::to_string(i));
        // The reply carries uuids as text, so the stored uuid is converted before comparing.
        EXPECT_EQ(events[i]->uuid.get(), static_cast<std::string>(ids[i]));
        EXPECT_EQ(events[i]->res_uuid.get(), static_cast<std::string>(res_));
        EXPECT_TRUE(events[i]->read_status.get());
    }
    // A request without paging data gets the whole journal and no total.
    EXPECT_FALSE(all.has_total());
    // Offset 1 with limit 2 skips m0 and returns m1 and m2, leaving m3 out.
    const answer page = send(R"({"action":304,"data":{"offset":1,"limit":2}})");
    const auto paged = page.records<qx::manager::event>();
    ASSERT_EQ(paged.size(), 2u);
    EXPECT_EQ(paged[0]->text.get(), "m1");
    EXPECT_EQ(paged[1]->text.get(), "m2");
    // A negative limit means no limit, so all four events come back, while a negative offset is
    // refused with code 5. An offset past the end, 9 against four rows, yields no records.
    EXPECT_EQ(send(R"({"action":304,"data":{"limit":-1}})").count(), 4u);
    EXPECT_EQ(send(R"({"action":304,"data":{"offset":-1}})").error(), 5);
    EXPECT_EQ(send(R"({"action":304,"data":{"offset":9}})").count(), 0u);
}

TEST_P(events_test, notifications_written_then_paged) {
    // An empty list succeeds and stores nothing, which also shows that the table starts empty.
    EXPECT_EQ(send(R"({"action":353,"data":{"records":[]}})").error(), -1);
    EXPECT_TRUE(titles().empty());
    // Only t1 brings its own date. t2 and t3 share severity 2, which the filter case below
    // selects.
    const answer w = send(R"({"action":353,"data":{"records":[{"title":"t1","text":"x","severity":1,"createDate":"2024-01-02T03:04:05"},)"
                          R"({"title":"t2","severity":2},{"title":"t3","severity":2}]}})");
    ASSERT_EQ(w.error(), -1) << w.text;
    // The one without a date is stamped on arrival.
    EXPECT_EQ(titles(), (std::vector<std::string>{"t1@d", "t2@d", "t3@d"}));

    // An error of -1 means success. A total of -1 means the reply must carry no total at all, not
    // a total of zero.
    struct row {
        std::string name;
        std::string data;
        long error;
        std::vector<std::string> titles;
        long long total;
    };
    // The total counts matching rows, not returned ones: the second page holds one title but
    // reports 3, and the severity filter reports 2. Offset 3 is just past the three rows and gives
    // an empty page without a total. AweTitle is the table's own column name, and a filter using
    // it is refused with 21.
    const std::vector<row> rows = {
        {"defaults", "{}", -1, {"t1", "t2", "t3"}, 3},
        {"second page", R"({"offset":1,"limit":1})", -1, {"t2"}, 3},
        {"past the end", R"({"offset":3})", -1, {}, -1},
        {"negative limit is the default page", R"({"limit":-1})", -1, {"t1", "t2", "t3"}, 3},
        {"negative offset", R"({"offset":-5})", 5, {}, -1},
        {"filter", R"({"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"severity","value":2}]}})", -1, {"t2", "t3"}, 2},
        {"filter outside the set", R"({"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"AweTitle","value":"t1"}]}})",
         21, {}, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = send(R"({"action":352,"data":)" + r.data + "}");
        ASSERT_EQ(a.error(), r.error) << a.text;
        // A refused request has no page to compare, so its error code is the whole check.
        if (r.error >= 0) continue;
        std::vector<std::string> got;
        for (const auto& n : a.records<qx::manager::notify>()) {
            EXPECT_EQ(n->type.get(), 16);
            got.push_back(n->title.get());
        }
        EXPECT_EQ(got, r.titles);
        EXPECT_EQ(a.has_total(), r.total >= 0);
        if (r.total >= 0) {
            EXPECT_EQ(a.total(), r.total);
        }
    }
}

// A console's date that is no time stamp does not fail the notification.
TEST_P(events_test, a_notification_date_that_is_no_time_stamp_is_accepted) {
    const answer a = send(R"({"action":353,"data":{"records":[{"title":"t","createDate":"31.12.2025 10:00"}]}})");
    EXPECT_EQ(a.error(), -1) << a.text;
    const std::vector<std::string> got = titles();
    ASSERT_EQ(got.size(), 1u);
    // Only the title is fixed here. Whether the odd date is kept, replaced or left empty is not
    // part of the expectation.
    EXPECT_EQ(got[0].substr(0, 2), "t@");
}

// The bad title sits between two good ones, so ok1 is handled before the failure. An empty table
// afterwards shows that the request is stored as one unit.
TEST_P(events_test, a_failing_notification_stores_none_of_its_request) {
    // SQLite takes the trigger body inline, while PostgreSQL needs a separate trigger function, so
    // each backend gets its own setup for the same refusal.
    if (sqlite()) {
        stores_->events->execute("CREATE TRIGGER no_bad BEFORE INSERT ON aws_events WHEN NEW.AweTitle = 'bad' "
                                 "BEGIN SELECT RAISE(ABORT, 'bad title'); END;");
    } else {
        stores_->events->execute("CREATE FUNCTION no_bad() RETURNS trigger AS $$ BEGIN IF NEW.AweTitle = 'bad' THEN "
                                 "RAISE EXCEPTION 'bad title'; END IF; RETURN NEW; END; $$ LANGUAGE plpgsql;");
        stores_->events->execute("CREATE TRIGGER no_bad BEFORE INSERT ON aws_events FOR EACH ROW EXECUTE FUNCTION no_bad();");
    }
    const answer a = send(R"({"action":353,"data":{"records":[{"title":"ok1"},{"title":"bad"},{"title":"ok2"}]}})");
    EXPECT_EQ(a.error(), 13) << a.text;
    EXPECT_TRUE(titles().empty());
}

INSTANTIATE_TEST_SUITE_P(backends, events_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
