// The replay window: a message (id and hash) is accepted once per station within the window's
// count and age; an id with another hash is another message; forget takes one back.
#include "libcommon/ext/replay_window.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using qx::bytes;

TEST(replay_window, accepts_each_message_once_per_station) {
    qx::replay_window w(3, std::chrono::hours(1));
    const bytes a(64, 1), b(64, 2), id(16, 7), h1(64, 8), h2(64, 9);
    struct step {
        const bytes& station;
        const bytes& hash;
        bool accepted;
    };
    const step steps[] = {
        {a, h1, true}, {a, h1, false},  // a replay
        {a, h2, true},                   // same id, another answer
        {b, h1, true},                   // another station
        {b, h1, false},
    };
    for (const auto& s : steps) EXPECT_EQ(w.accept(s.station, id, s.hash), s.accepted);
    w.forget(a, id, h1);
    EXPECT_TRUE(w.accept(a, id, h1));
}

TEST(replay_window, is_bounded_by_count_and_age) {
    qx::replay_window w(2, std::chrono::hours(1));
    const bytes s(64, 1), h(64, 2);
    for (unsigned char i = 0; i < 3; ++i) EXPECT_TRUE(w.accept(s, bytes(16, i), h));
    EXPECT_TRUE(w.accept(s, bytes(16, 0), h));   // fell out: the window holds two
    EXPECT_FALSE(w.accept(s, bytes(16, 2), h));  // still inside

    qx::replay_window young(10, std::chrono::milliseconds(20));
    EXPECT_TRUE(young.accept(s, bytes(16, 1), h));
    EXPECT_FALSE(young.accept(s, bytes(16, 1), h));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(young.accept(s, bytes(16, 1), h));
}

}  // namespace
