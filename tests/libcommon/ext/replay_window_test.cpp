// The replay window: a message (id and hash) is accepted once per station within the window's
// count and age; an id with another hash is another message; forget takes one back; a copy that
// arrives while the first is being stored waits for that store's outcome.
#include "libcommon/ext/replay_window.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using qx::bytes;
using verdict = qx::replay_window::verdict;

// Accepts and, when fresh, confirms as a caller that stored it would.
verdict stored_once(qx::replay_window& w, const bytes& station, const bytes& id, const bytes& hash) {
    const verdict v = w.accept(station, id, hash);
    if (v == verdict::fresh) w.confirm(station, id, hash);
    return v;
}

TEST(replay_window, accepts_each_message_once_per_station) {
    qx::replay_window w(3, std::chrono::hours(1));
    const bytes a(64, 1), b(64, 2), id(16, 7), h1(64, 8), h2(64, 9);
    struct step {
        const bytes& station;
        const bytes& hash;
        verdict expected;
    };
    const step steps[] = {
        {a, h1, verdict::fresh}, {a, h1, verdict::stored},  // a replay
        {a, h2, verdict::fresh},                            // same id, another answer
        {b, h1, verdict::fresh},                            // another station
        {b, h1, verdict::stored},
    };
    for (const auto& s : steps) EXPECT_EQ(stored_once(w, s.station, id, s.hash), s.expected);
    w.forget(a, id, h1);
    EXPECT_EQ(stored_once(w, a, id, h1), verdict::fresh);
}

TEST(replay_window, is_bounded_by_count_and_age) {
    qx::replay_window w(2, std::chrono::hours(1));
    const bytes s(64, 1), h(64, 2);
    for (unsigned char i = 0; i < 3; ++i) EXPECT_EQ(stored_once(w, s, bytes(16, i), h), verdict::fresh);
    EXPECT_EQ(stored_once(w, s, bytes(16, 0), h), verdict::fresh);   // fell out: the window holds two
    EXPECT_EQ(stored_once(w, s, bytes(16, 2), h), verdict::stored);  // still inside

    qx::replay_window young(10, std::chrono::milliseconds(20));
    EXPECT_EQ(stored_once(young, s, bytes(16, 1), h), verdict::fresh);
    EXPECT_EQ(stored_once(young, s, bytes(16, 1), h), verdict::stored);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(stored_once(young, s, bytes(16, 1), h), verdict::fresh);
}

// The caller learns when making room forgot a message still young enough to count: from then on
// it would pass as new. One that aged out tells nothing.
TEST(replay_window, tells_when_a_message_is_pushed_out_by_count) {
    qx::replay_window w(2, std::chrono::hours(1));
    const bytes s(64, 1), other(64, 3), h(64, 2);
    for (unsigned char i = 0; i < 3; ++i) {
        bool dropped = false;
        ASSERT_EQ(w.accept(s, bytes(16, i), h, &dropped), verdict::fresh);
        w.confirm(s, bytes(16, i), h);
        EXPECT_EQ(dropped, i == 2) << int(i);
    }
    bool dropped = false;
    EXPECT_EQ(w.accept(other, bytes(16, 0), h, &dropped), verdict::fresh);  // a station of its own
    EXPECT_FALSE(dropped);

    qx::replay_window young(1, std::chrono::milliseconds(20));
    EXPECT_EQ(stored_once(young, s, bytes(16, 1), h), verdict::fresh);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    dropped = false;
    EXPECT_EQ(young.accept(s, bytes(16, 2), h, &dropped), verdict::fresh);
    EXPECT_FALSE(dropped);
}

TEST(replay_window, a_message_being_stored_is_not_pushed_out_by_later_ones) {
    qx::replay_window w(1, std::chrono::hours(1), std::chrono::milliseconds(50));
    const bytes s(64, 1), h(64, 2), first(16, 1);
    ASSERT_EQ(w.accept(s, first, h), verdict::fresh);
    for (unsigned char i = 2; i < 5; ++i) EXPECT_EQ(stored_once(w, s, bytes(16, i), h), verdict::fresh);
    // Still held: a copy is not taken for new, so it is not stored twice.
    EXPECT_EQ(w.accept(s, first, h), verdict::unsettled);
}

// A copy arriving while the first is being stored learns the outcome of that store: confirmed,
// it is a duplicate; forgotten (the store failed), it is the one to store.
TEST(replay_window_concurrency, a_copy_waits_for_the_first_store) {
    const bytes s(64, 1), id(16, 3), h(64, 4);
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "first store commits" : "first store fails");
        qx::replay_window w;
        ASSERT_EQ(w.accept(s, id, h), verdict::fresh);
        auto copy = std::async(std::launch::async, [&] { return w.accept(s, id, h); });
        EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        if (stored)
            w.confirm(s, id, h);
        else
            w.forget(s, id, h);
        EXPECT_EQ(copy.get(), stored ? verdict::stored : verdict::fresh);
    }
}

TEST(replay_window_concurrency, a_copy_gives_up_when_the_first_store_never_settles) {
    qx::replay_window w(10, std::chrono::hours(1), std::chrono::milliseconds(30));
    const bytes s(64, 1), id(16, 3), h(64, 4), other(64, 5);
    ASSERT_EQ(w.accept(s, id, h), verdict::fresh);
    EXPECT_EQ(w.accept(s, id, h), verdict::unsettled);
    // Other messages of the station are not held up by it.
    EXPECT_EQ(w.accept(s, id, other), verdict::fresh);
}

}  // namespace
