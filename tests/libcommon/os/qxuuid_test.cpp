#include "libcommon/os/qxuuid.h"

#include <gtest/gtest.h>

#include "libcommon/core/qxls_exception.h"

namespace {

TEST(uuid, text_forms) {
    qx::uuid nil("00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(nil.is_null());
    EXPECT_TRUE(qx::uuid().is_null());

    qx::uuid lower("6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b");
    qx::uuid upper("6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(upper.to_string(), "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b");

    for (const char* bad : {"", "not-a-uuid", "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5", "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5bb"}) {
        try {
            qx::uuid u{std::string_view(bad)};
            ADD_FAILURE() << bad;
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), 1) << bad;
        }
    }
}

TEST(uuid, bytes_copy_and_assign) {
    qx::uuid generated = qx::uuid::generate();
    EXPECT_FALSE(generated.is_null());
    std::vector<unsigned char> sixteen(16, 0xab);
    qx::uuid before = generated;
    EXPECT_FALSE(generated.copy(sixteen.data(), sixteen.size()));
    EXPECT_EQ(generated, before);

    qx::uuid nil;
    EXPECT_FALSE(nil.copy(sixteen.data(), 15));
    EXPECT_TRUE(nil.is_null());
    EXPECT_TRUE(nil.copy(sixteen.data(), 16));
    EXPECT_EQ(static_cast<std::vector<unsigned char>>(nil), sixteen);

    qx::uuid partial = qx::uuid::generate();
    std::vector<unsigned char> original = partial;
    partial.assign(std::vector<unsigned char>{1, 2, 3, 4});
    std::vector<unsigned char> now = partial;
    EXPECT_EQ((std::vector<unsigned char>(now.begin(), now.begin() + 4)), (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_TRUE(std::equal(now.begin() + 4, now.end(), original.begin() + 4));

    std::vector<unsigned char> out{9};
    EXPECT_TRUE(partial.copy(out));
    EXPECT_EQ(out, now);
}

TEST(uuid, container_hash_is_stable) {
    qx::uuid a("6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b");
    qx::uuid b(a);
    EXPECT_EQ(qx::uuid::container_hash{}(a), qx::uuid::container_hash{}(b));
    EXPECT_NE(qx::uuid::container_hash{}(a), qx::uuid::container_hash{}(qx::uuid()));
}

}  // namespace
