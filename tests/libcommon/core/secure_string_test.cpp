#include "libcommon/core/secure_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Upstream allocator that records each block's bytes as it is handed back.
std::vector<std::string>& released_blocks() {
    static std::vector<std::string> blocks;
    return blocks;
}

template <typename T>
struct recording_allocator {
    using value_type = T;
    recording_allocator() = default;
    template <typename U>
    recording_allocator(const recording_allocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        released_blocks().emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const recording_allocator<U>&) const {
        return true;
    }
};

using recorded_string = std::basic_string<char, std::char_traits<char>, qx::secure_allocator<char, recording_allocator<char>>>;

bool all_zero(const std::string& block) {
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

TEST(secure_allocator, released_blocks_are_zero) {
    released_blocks().clear();
    {
        recorded_string s("a password long enough for a heap block");
        s += " and grown once more, so the first block is released while the string lives on";
    }
    ASSERT_GE(released_blocks().size(), 2u);
    for (const auto& block : released_blocks()) {
        EXPECT_GE(block.size(), 40u);
        EXPECT_TRUE(all_zero(block));
    }
    qx::secure_allocator<char> plain;
    plain.deallocate(nullptr, 10);  // ignored
}

// Storage for a secure_string whose bytes the test can read after the destructor ran.
struct placed {
    alignas(qx::secure_string) unsigned char storage[sizeof(qx::secure_string)];
    qx::secure_string* make(const char* text) { return new (storage) qx::secure_string(text); }
    bool holds(const std::string& needle) const {
        std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
        return bytes.find(needle) != std::string::npos;
    }
};

TEST(secure_string, inline_buffer_is_wiped) {
    struct row {
        const char* first;
        const char* second;  // assigned before destruction; nullptr for none
        const char* needle;
    };
    const row rows[] = {
        {"hunter2", nullptr, "hunter2"},
        {"abcdefghijkl", "a much longer password that needs a heap block", "ijkl"},
        {"abcdefgh12345", "xy", "h12345"},
    };
    for (const auto& r : rows) {
        placed p;
        qx::secure_string* s = p.make(r.first);
        ASSERT_TRUE(p.holds(r.needle));
        if (r.second != nullptr) {
            *s = r.second;
            EXPECT_FALSE(p.holds(r.needle)) << r.first << " survives the assignment";
        }
        s->~secure_string();
        EXPECT_FALSE(p.holds(r.needle)) << r.first;
        if (r.second != nullptr && std::strlen(r.second) < 8) {
            EXPECT_FALSE(p.holds(r.second));
        }
    }
}

// A string shrunk in place, as cmdline::get_password does (the buffer sized first, the text written
// into it, then cut at its terminator), keeps its capacity: the wipe must reach the whole buffer,
// not only the characters left in it. The inline buffer lives in the object, so the test can read
// it after destruction; a heap block is wiped by the allocator as it is released.
TEST(secure_string, shrunk_in_place_leaves_nothing_behind) {
    struct row {
        const char* written;  // text put into the sized buffer
        std::size_t kept;     // characters left after the shrink
        const char* needle;   // part of the text beyond the kept characters
    };
    const row rows[] = {
        {"hunter2-secret!", 2, "ter2-secret"},  // the whole inline buffer, cut to two
        {"abcdefghijklmno", 0, "abcdefghijklmno"},
        {"pw\0old-password", 2, "old-password"},  // a terminator early, old text after it
    };
    for (const auto& r : rows) {
        placed p;
        qx::secure_string* s = p.make("");
        const std::size_t capacity = (*s)->capacity();
        ASSERT_GE(capacity, 15u) << "no inline buffer of 15 characters";
        (*s)->resize(capacity);
        std::memcpy((*s)->data(), r.written, 15);
        ASSERT_TRUE(p.holds(r.needle));
        (*s)->resize(r.kept);
        ASSERT_EQ((*s)->capacity(), capacity);  // shrunk in place
        s->~secure_string();
        EXPECT_FALSE(p.holds(r.needle)) << r.written;
        // The kept characters too; none kept is covered above (one byte alone could be part of
        // the pointer or size the object still holds).
        if (r.kept > 0) {
            EXPECT_FALSE(p.holds(std::string(r.written, r.kept))) << r.written;
        }
    }
}

TEST(secure_string, value_semantics) {
    qx::secure_string a("secret");
    qx::secure_string b(std::string("secret"));
    qx::secure_string c;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != c);
    EXPECT_EQ(c->size(), 0u);
    c = a;
    EXPECT_TRUE(c == a);
    c = std::string("other");
    EXPECT_EQ(std::string(c->c_str()), "other");
    c = static_cast<const char*>(nullptr);
    EXPECT_TRUE(c->empty());
    qx::secure_string long_one(std::string(100, 'k'));
    c = long_one;
    EXPECT_EQ(c->size(), 100u);
    c = c->c_str() + 90;  // text from its own buffer
    EXPECT_EQ(std::string(c->c_str()), std::string(10, 'k'));
    qx::secure_string moved(std::move(long_one));
    EXPECT_EQ(moved->size(), 100u);
}

TEST(secure_string, env_password) {
    ::unsetenv("QX_AUTH_PASS");
    EXPECT_TRUE(qx::env_password()->empty());
    ::setenv("QX_AUTH_PASS", "pa55", 1);
    EXPECT_EQ(std::string(qx::env_password()->c_str()), "pa55");
    ::unsetenv("QX_AUTH_PASS");
}

}  // namespace
