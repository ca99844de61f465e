#include "libcommon/tools/lexical_cast.h"

#include <gtest/gtest.h>

#include <thread>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/tools/format.h"

namespace {

using namespace std::chrono;

TEST(format, format_v) {
    struct row {
        std::string got, expected;
    };
    qx::property<std::string> prop("p");
    const row rows[] = {
        {qx::format::format_v(""), ""},
        {qx::format::format_v("%s", ""), ""},
        {qx::format::format_v("100%%"), "100%"},
        {qx::format::format_v("%s-%s-%s", std::string("a"), std::string_view("b"), prop), "a-b-p"},
        {qx::format::format_v("%d %u %ld %s", -3, 4u, 5L, "c"), "-3 4 5 c"},
        {qx::format::format_v("%s", std::string(5000, 'y')), std::string(5000, 'y')},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);
}

TEST(lexical_cast, hex_strings) {
    const qx::bytes data{0x00, 0xab, 0x0f, 0xff};
    EXPECT_EQ(qx::make_hex_string(data.begin(), data.end(), false, false), "00ab0fff");
    EXPECT_EQ(qx::make_hex_string(data.begin(), data.end(), true, false), "00AB0FFF");
    EXPECT_EQ(qx::make_hex_string(data.begin(), data.end(), false, true), "00 ab 0f ff");
    EXPECT_EQ(qx::make_hex_string(data.begin(), data.begin(), false, true), "");

    struct row {
        qx::bytes in;
        bool brief;
        std::string out;
    };
    const row rows[] = {
        {{}, false, ""},
        {{}, true, ""},
        {{0xab}, false, "ab"},
        {{0xab}, true, "ab"},  // too short for the brief form: written whole
        {{0xab, 0xcd}, true, "abcd...abcd"},
        {{0xa1, 0xb2, 0xc3}, true, "a1b2...b2c3"},
        {{0xa1, 0xb2, 0xc3}, false, "a1b2c3"},
        {qx::bytes(32, 0x5a), true, "5a5a...5a5a"},
    };
    for (const auto& r : rows) EXPECT_EQ(qx::lexical_cast<std::string>(r.in, r.brief), r.out);
}

TEST(lexical_cast, time_points) {
    struct row {
        system_clock::time_point at;
        bool ms;
        std::string out;
    };
    const row rows[] = {
        {system_clock::time_point(milliseconds(1000)), true, "01/01/70 00:00:01.000"},
        {system_clock::time_point(milliseconds(1000)), false, "01/01/70 00:00:01"},
        {system_clock::time_point(milliseconds(1'700'000'000'007)), true, "11/14/23 22:13:20.007"},
        {system_clock::time_point(microseconds(86'399'999'999)), true, "01/01/70 23:59:59.999"},
    };
    ASSERT_EQ(std::string(std::getenv("TZ") != nullptr ? std::getenv("TZ") : "UTC"), "UTC");
    for (const auto& r : rows) EXPECT_EQ(qx::lexical_cast<std::string>(r.at, "%D %T", r.ms), r.out);
}

TEST(lexical_cast, time_points_on_many_threads) {
    // localtime's shared buffer would mix these up; each thread must see its own time.
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            auto at = system_clock::time_point(hours(t));
            char expected[32];
            std::snprintf(expected, sizeof expected, "01/01/70 %02d:00:00.000", t);
            for (int i = 0; i < 2000; ++i)
                if (qx::lexical_cast<std::string>(at, "%D %T", true) != expected) ++bad[static_cast<std::size_t>(t)];
        });
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(lexical_cast, uuid_from_any) {
    const std::string text = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";
    const qx::uuid id(text);
    struct row {
        std::any in;
        qx::uuid out;
    };
    const row rows[] = {
        {std::any(), qx::uuid()},
        {std::any(5), qx::uuid()},
        {std::any(text.c_str()), qx::uuid()},
        {std::any(id), id},
        {std::any(text), id},
        {std::any(qx::property<std::string>(text)), id},
        {std::any(qx::property<qx::uuid>(id)), id},
        {std::any(qx::property<qx::uuid>()), qx::uuid()},
    };
    for (const auto& r : rows) EXPECT_EQ(qx::lexical_cast<qx::uuid>(r.in), r.out) << r.in.type().name();

    try {
        qx::lexical_cast<qx::uuid>(std::any(std::string("not a uuid")));
        ADD_FAILURE() << "bad uuid text parsed";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), 1);
    }
}

TEST(lexical_cast, id_lists) {
    using list = std::vector<std::any>;
    EXPECT_EQ(qx::lexical_cast<long long>(list{}), std::vector<long long>{});
    EXPECT_EQ(qx::lexical_cast<long long>(list{5, 7LL}), (std::vector<long long>{5, 7}));
    EXPECT_EQ(qx::lexical_cast<std::vector<long long>>(list{1, 2L, 3LL, 'A', -4}),
              (std::vector<long long>{1, 2, 3, 65, -4}));
    for (const list& bad : {list{std::string("1")}, list{1, std::any()}, list{1, 2.0}, list{1u}})
        EXPECT_THROW(qx::lexical_cast<long long>(bad), std::bad_any_cast);
}

}  // namespace
