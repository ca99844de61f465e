#include "libcommon/core/qxbasetypes.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "libcommon/os/qxuuid.h"

namespace {

enum class kind : long { first = 3, second = 10 };

template <typename T>
void expect_default_unset(const T& expected) {
    qx::property<T> prop;
    EXPECT_FALSE(prop.get_dirty());
    EXPECT_TRUE(prop.get() == expected);
}

TEST(Property, DefaultIsUnsetAndValueInitialised) {
    expect_default_unset<long>(0);
    expect_default_unset<long long>(0);
    expect_default_unset<bool>(false);
    expect_default_unset<std::string>("");
    expect_default_unset<qx::bytes>({});
    expect_default_unset<qx::uuid>(qx::uuid());
    qx::property<qx::any_list> list;
    EXPECT_FALSE(list.get_dirty());
    EXPECT_TRUE(list.get().empty());
}

TEST(Property, EveryAssignmentSetsTheFlag) {
    qx::property<long> by_ctor(5L);
    EXPECT_TRUE(by_ctor.get_dirty());
    EXPECT_EQ(by_ctor.get(), 5);

    qx::property<long> by_set;
    by_set.set(0L);
    EXPECT_TRUE(by_set.get_dirty());

    qx::property<long> by_assign;
    by_assign = 0L;
    EXPECT_TRUE(by_assign.get_dirty());

    qx::property<long> from_int;
    from_int = 7;
    EXPECT_TRUE(from_int.get_dirty());
    EXPECT_EQ(from_int.get(), 7);

    qx::property<long> from_enum;
    from_enum = kind::second;
    EXPECT_TRUE(from_enum.get_dirty());
    EXPECT_EQ(from_enum.get(), 10);

    qx::property<std::string> from_c_string;
    from_c_string = "";
    EXPECT_TRUE(from_c_string.get_dirty());
    from_c_string = "name";
    EXPECT_EQ(from_c_string.get(), "name");

    qx::property<qx::uuid> from_text;
    from_text = std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_TRUE(from_text.get_dirty());
    EXPECT_EQ(from_text.get().to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Property, CopyKeepsTheFlagAndNothingClearsIt) {
    qx::property<std::string> set_one("x");
    qx::property<std::string> copy = set_one;
    EXPECT_TRUE(copy.get_dirty());
    copy = qx::property<std::string>();
    EXPECT_FALSE(copy.get_dirty());  // only a new property is unset
    copy = std::string();
    EXPECT_TRUE(copy.get_dirty());
}

TEST(Property, ConversionGivesTheValueWhateverTheFlag) {
    qx::property<long> unset;
    const long& value = unset;
    EXPECT_EQ(value, 0);
    qx::property<long> set_one(42L);
    EXPECT_EQ(static_cast<long>(set_one), 42);
}

// A bool property must not take a pointer; a number takes numbers and enumerators only.
static_assert(!std::is_assignable_v<qx::property<bool>&, const char*>);
static_assert(!std::is_assignable_v<qx::property<long>&, const char*>);
static_assert(std::is_assignable_v<qx::property<long>&, kind>);
static_assert(std::is_assignable_v<qx::property<std::string>&, const char*>);
static_assert(std::is_same_v<qx::property<long long>::value_type, long long>);

}  // namespace
