// Console actions 16, 17, 18, 20 and 350 through the dispatch on SQLite and PostgreSQL: pages of
// workstations, workstations by live status, holders of resources, public keys, and file-system
// agent stations with their online state.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <string>
#include <vector>

#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/resources.h"
#include "libcommon/core/records/stations.h"
#include "libcommon/tools/lexical_cast.h"
#include "tests/qxlinuxserver/core/console_handler_fixture.h"

namespace {

using namespace qx_console_test;

class workstations_test : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        ws_.push_back(add_station("ws1", 1, false, station_of("ws1")));
        afs_.push_back(add_station("fs1", 1, true, station_of("fs1")));
        ws_.push_back(add_station("ws2", 1, false, station_of("ws2"), 1));
        ws_.push_back(add_station("ws3", 3, false, station_of("ws3")));
        afs_.push_back(add_station("fs2", 1, true, station_of("fs2"), 1));
        ws_.push_back(add_keyless_station("ws4", 1));
        afs_.push_back(add_station("fs3", 1, true, bytes()));
        deleted_ = add_station("gone", 1, false, station_of("gone"));
        db().execute("UPDATE aws SET AwIsDelete = TRUE WHERE AwID = " + std::to_string(deleted_) + ";");
        // Resource 5 is held by the first two workstations, resource 9 by none.
        db().execute("INSERT INTO aws_resources (AwsResResID, AwsResAwID) VALUES (5, " + std::to_string(ws_[0]) + "), (5, " +
                     std::to_string(ws_[1]) + ");");
    }
    std::vector<long long> ids_of(const answer& A) {
        std::vector<long long> out;
        for (const auto& r : A.records<qx::manager::aw>()) out.push_back(r->id.get());
        return out;
    }

public:
    std::vector<long long> ws_, afs_;
    long long deleted_ = 0;
};

struct aw_case {
    std::string name;
    std::string request;
    long error;
    std::function<std::vector<long long>(workstations_test&)> want;
    long long total;  // -1: none
};

// Every workstation the fixture made, the deleted one too, in id order.
std::vector<long long> every_workstation(workstations_test& t) {
    auto w = t.ws_;
    w.push_back(t.deleted_);
    std::sort(w.begin(), w.end());
    return w;
}

TEST_P(workstations_test, workstation_listings) {
    const std::vector<aw_case> cases = {
        {"page of everything but file-system agents", R"({"action":16})", -1,
         every_workstation, 5},
        {"first page of two", R"({"action":16,"data":{"offset":0,"limit":2}})", -1,
         [](workstations_test& t) { return std::vector<long long>{t.ws_[0], t.ws_[1]}; }, 5},
        {"negative limit is the default page", R"({"action":16,"data":{"limit":-1}})", -1,
         every_workstation, 5},
        {"second page of two", R"({"action":16,"data":{"offset":2,"limit":2}})", -1,
         [](workstations_test& t) { return std::vector<long long>{t.ws_[2], t.ws_[3]}; }, 5},
        {"offset past the end", R"({"action":16,"data":{"offset":40}})", -1, [](workstations_test&) { return std::vector<long long>{}; },
         -1},
        {"negative offset", R"({"action":16,"data":{"offset":-2}})", 5, nullptr, -1},
        {"filter by record type",
         R"({"action":16,"data":{"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"recType","value":3}]}}})", -1,
         [](workstations_test& t) { return std::vector<long long>{t.ws_[2]}; }, 1},
        {"filter on a raw column", R"({"action":16,"data":{"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"AwAfs","value":1}]}}})",
         21, nullptr, -1},
        {"live status lists workstations only, deleted ones left out", R"({"action":17,"data":{"liveStatus":3}})", -1,
         [](workstations_test& t) { return std::vector<long long>{t.ws_[0], t.ws_[2], t.ws_[3]}; }, -1},
        {"live status without a value", R"({"action":17})", 5, nullptr, -1},
        {"holders without ids", R"({"action":18})", 5, nullptr, -1},
        {"keys without ids", R"({"action":20})", 5, nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const answer a = send(c.request);
        ASSERT_EQ(a.error(), c.error) << a.text;
        if (c.error >= 0) continue;
        EXPECT_EQ(ids_of(a), c.want(*this)) << a.text;
        EXPECT_EQ(a.has_total(), c.total >= 0) << a.text;
        if (c.total >= 0) {
            EXPECT_EQ(a.total(), c.total);
        }
        for (const auto& r : a.records<qx::manager::aw>()) EXPECT_EQ(r->type.get(), 5);
    }
}

TEST_P(workstations_test, holders_of_resources_and_public_keys) {
    const answer holders = send(R"({"action":18,"data":{"ids":[5,9]}})");
    ASSERT_EQ(holders.error(), -1) << holders.text;
    const auto h = holders.records<qx::manager::aws_resources>();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0]->id.get(), 5);
    std::vector<long long> held;
    for (const auto& v : h[0]->aws.get()) held.push_back(qx::lexical_cast<std::vector<long long>>(qx::any_list{v})[0]);
    EXPECT_EQ(held, (std::vector<long long>{ws_[0], ws_[1]}));
    EXPECT_EQ(h[1]->id.get(), 9);
    EXPECT_TRUE(h[1]->aws.get().empty());

    const answer keys = send(R"({"action":20,"data":{"ids":[)" + std::to_string(ws_[0]) + R"(,999,)" + std::to_string(ws_[3]) + "]}}");
    ASSERT_EQ(keys.error(), -1) << keys.text;
    const auto k = keys.records<qx::manager::auth>();
    ASSERT_EQ(k.size(), 1u);  // the keyless workstation and 999 have no key container
    EXPECT_EQ(k[0]->awId.get(), ws_[0]);
    EXPECT_EQ(k[0]->kpublic.get(), (bytes{0x70, 3}));
    EXPECT_FALSE(k[0]->kkp.get_dirty());
    EXPECT_FALSE(k[0]->kkpid.get_dirty());
    EXPECT_EQ(keys.text.find("authKKPId"), std::string::npos);

    for (const char* empty : {R"({"action":18,"data":{"ids":[]}})", R"({"action":20,"data":{"ids":[]}})"}) {
        const answer a = send(empty);
        EXPECT_EQ(a.error(), -1) << a.text;
        EXPECT_EQ(a.count(), 0u);
    }
}

TEST_P(workstations_test, file_system_agents_page_with_their_online_state) {
    online_.insert(station_of("fs2"));
    online_.insert(station_of("ws1"));  // a workstation's state is not this listing's
    const answer a = send(R"({"action":350})");
    ASSERT_EQ(a.error(), -1) << a.text;
    const auto agents = a.records<qx::manager::afs>();
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(a.total(), 3);
    std::vector<long> online;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(agents[i]->id.get(), afs_[i]);
        EXPECT_FALSE(agents[i]->dfield.get_dirty());
        online.push_back(agents[i]->donline.get());
    }
    EXPECT_EQ(online, (std::vector<long>{0, 1, 0}));
    EXPECT_EQ(a.text.find("\"type\""), std::string::npos);

    const answer page = send(R"({"action":350,"data":{"offset":1,"limit":1}})");
    ASSERT_EQ(page.records<qx::manager::afs>().size(), 1u);
    EXPECT_EQ(page.records<qx::manager::afs>()[0]->id.get(), afs_[1]);
    EXPECT_EQ(page.total(), 3);
    EXPECT_EQ(send(R"({"action":350,"data":{"limit":-1}})").records<qx::manager::afs>().size(), 3u);
    const answer past = send(R"({"action":350,"data":{"offset":3}})");
    EXPECT_EQ(past.count(), 0u);
    EXPECT_FALSE(past.has_total());
    EXPECT_EQ(send(R"({"action":350,"data":{"offset":-1}})").error(), 5);
    EXPECT_EQ(send(R"({"action":350,"data":{"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"recType","value":1}]}}})")
                  .error(),
              21);
    const answer filtered =
        send(R"({"action":350,"data":{"filter":{"where":[{"index":0,"next":0,"relation":"equal","field":"hostName","value":"fs3"}]}}})");
    ASSERT_EQ(filtered.count(), 1u);
    EXPECT_EQ(filtered.total(), 1);
}

INSTANTIATE_TEST_SUITE_P(backends, workstations_test, ::testing::Values(sqlite_backend(), pq_backend()), backend_name);

}  // namespace
