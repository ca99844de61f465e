#include "qxlinuxserver/core/dynamic_field.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DynamicField, UnknownUuidGivesEmptyText) {
    qx::dynamic_field fields;
    qx::uuid id = qx::uuid::generate();
    EXPECT_EQ(fields.get_value(id), "");
    fields.update(qx::uuid::generate(), "other");
    EXPECT_EQ(fields.get_value(id), "");
}

TEST(DynamicField, LastUpdateWins) {
    struct step {
        const char* text;
        const char* expected;
    };
    const std::vector<step> steps = {{"mounted", "mounted"}, {"unmounted", "unmounted"}, {"", ""}, {"again", "again"}};
    qx::dynamic_field fields;
    qx::uuid id = qx::uuid::generate();
    qx::uuid neighbour = qx::uuid::generate();
    fields.update(neighbour, "stays");
    for (const auto& s : steps) {
        fields.update(id, s.text);
        EXPECT_EQ(fields.get_value(id), s.expected);
    }
    EXPECT_EQ(fields.get_value(neighbour), "stays");
}

TEST(DynamicField, ConcurrentUpdatesAndReads) {
    qx::dynamic_field fields;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<qx::uuid> ids;
    for (int t = 0; t < kThreads; ++t) ids.push_back(qx::uuid::generate());
    qx::uuid shared = qx::uuid::generate();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                std::string text = std::to_string(t) + ":" + std::to_string(r);
                fields.update(ids[static_cast<std::size_t>(t)], text);
                fields.update(shared, text);
                std::string seen = fields.get_value(shared);
                // A reader sees one whole text some writer stored, never a torn one.
                EXPECT_NE(seen.find(':'), std::string::npos);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(fields.get_value(ids[static_cast<std::size_t>(t)]), std::to_string(t) + ":" + std::to_string(kRounds - 1));
    std::string last = fields.get_value(shared);
    EXPECT_EQ(last.substr(last.find(':')), ":" + std::to_string(kRounds - 1));
}

}  // namespace
