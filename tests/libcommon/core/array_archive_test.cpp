#include "libcommon/core/array_archive.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"

namespace {

// One property of every type the archive moves.
struct sample {
    qx::property<long> type;
    qx::property<long long> id;
    qx::property<bool> blocked;
    qx::property<std::string> name;
    qx::property<qx::bytes> key;
    qx::property<qx::uuid> uuid;
    qx::property<qx::any_list> ids;

    template <typename Archive>
    void serialize(Archive& ar) {
        ar.value("type", type);
        ar.value("id", id);
        ar.value("isBlocked", blocked);
        ar.value("name", name);
        ar.value("key", key);
        ar.value("uuid", uuid);
        ar.value("ids", ids);
    }
};

qx::array_archive::map_type write(sample& rec) {
    qx::array_archive ar;
    EXPECT_TRUE(ar.get_inout());
    rec.serialize(ar);
    return std::move(ar.array);
}

sample read(qx::array_archive::map_type map) {
    qx::array_archive ar(std::move(map));
    EXPECT_FALSE(ar.get_inout());
    sample rec;
    rec.serialize(ar);
    return rec;
}

const qx::uuid kId("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST(ArrayArchive, RoundTripEveryType) {
    sample in;
    in.type = 3;
    in.id = 1234567890123LL;
    in.blocked = true;
    in.name = "station";
    in.key = qx::bytes{0x00, 0xff, 0x10, 0x7f};
    in.uuid = kId;
    in.ids = qx::any_list{std::any(5L), std::any(7LL)};

    auto map = write(in);
    ASSERT_EQ(map.size(), 7u);
    EXPECT_EQ(std::any_cast<long>(map.at("type")), 3);
    EXPECT_EQ(std::any_cast<long long>(map.at("id")), 1234567890123LL);
    EXPECT_EQ(std::any_cast<bool>(map.at("isBlocked")), true);
    EXPECT_EQ(std::any_cast<std::string>(map.at("name")), "station");
    EXPECT_EQ(std::any_cast<std::string>(map.at("key")), "AP8Qfw==");
    EXPECT_EQ(std::any_cast<qx::uuid>(map.at("uuid")), kId);
    EXPECT_EQ(std::any_cast<qx::any_list>(map.at("ids")).size(), 2u);

    sample out = read(map);
    EXPECT_TRUE(out.type.get_dirty());
    EXPECT_EQ(out.type.get(), 3);
    EXPECT_EQ(out.id.get(), 1234567890123LL);
    EXPECT_TRUE(out.blocked.get());
    EXPECT_EQ(out.name.get(), "station");
    EXPECT_EQ(out.key.get(), (qx::bytes{0x00, 0xff, 0x10, 0x7f}));
    EXPECT_EQ(out.uuid.get(), kId);
    ASSERT_EQ(out.ids.get().size(), 2u);
    EXPECT_EQ(std::any_cast<long>(out.ids.get()[0]), 5);
    EXPECT_EQ(std::any_cast<long long>(out.ids.get()[1]), 7);
    for (bool dirty : {out.type.get_dirty(), out.id.get_dirty(), out.blocked.get_dirty(), out.name.get_dirty(),
                       out.key.get_dirty(), out.uuid.get_dirty(), out.ids.get_dirty()})
        EXPECT_TRUE(dirty);
}

TEST(ArrayArchive, ZeroValuesStillTravelWhenSet) {
    sample in;
    in.type = 0;
    in.id = 0LL;
    in.blocked = false;
    in.name = "";
    in.key = qx::bytes{};
    in.uuid = qx::uuid();
    in.ids = qx::any_list{};
    auto map = write(in);
    EXPECT_EQ(map.size(), 7u);
    EXPECT_EQ(std::any_cast<std::string>(map.at("key")), "");
    EXPECT_EQ(std::any_cast<std::string>(map.at("name")), "");

    sample out = read(map);
    EXPECT_TRUE(out.name.get_dirty());
    EXPECT_TRUE(out.name.get().empty());
    EXPECT_TRUE(out.key.get_dirty());
    EXPECT_TRUE(out.key.get().empty());
    EXPECT_TRUE(out.uuid.get_dirty());
    EXPECT_TRUE(out.uuid.get().is_null());
    EXPECT_TRUE(out.blocked.get_dirty());
}

TEST(ArrayArchive, UnsetPropertiesWriteNothingAndLeaveEntriesAlone) {
    sample empty;
    EXPECT_TRUE(write(empty).empty());

    qx::array_archive ar;
    ar.array["name"] = std::string("kept");
    sample rec;
    rec.id = 9LL;
    rec.serialize(ar);
    EXPECT_EQ(std::any_cast<std::string>(ar.array.at("name")), "kept");
    EXPECT_EQ(std::any_cast<long long>(ar.array.at("id")), 9);
}

TEST(ArrayArchive, WritingTwiceReplacesEntriesAndOrdersByName) {
    sample rec;
    rec.name = "a";
    rec.type = 1;
    qx::array_archive ar;
    rec.serialize(ar);
    rec.name = "b";
    rec.serialize(ar);
    ASSERT_EQ(ar.array.size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>(ar.array.at("name")), "b");
    std::vector<std::string> keys;
    for (const auto& [k, v] : ar.array) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "type"}));
}

TEST(ArrayArchive, ReadingAnEmptyMapKeepsEveryProperty) {
    qx::array_archive ar(qx::array_archive::map_type{});
    sample rec;
    rec.name = "old";
    rec.serialize(ar);
    EXPECT_EQ(rec.name.get(), "old");
    EXPECT_TRUE(rec.name.get_dirty());
    EXPECT_FALSE(rec.id.get_dirty());
    EXPECT_FALSE(rec.uuid.get_dirty());
}

// What one held value does to one property type on reading.
enum class outcome { taken, zero_set, nil_set, bad_any_cast, qx_error };

template <typename T>
outcome read_one(const std::any& held) {
    qx::array_archive ar(qx::array_archive::map_type{{"f", held}});
    qx::property<T> prop;
    try {
        ar.value("f", prop);
    } catch (const std::bad_any_cast&) {
        EXPECT_FALSE(prop.get_dirty());
        return outcome::bad_any_cast;
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::undefined);
        EXPECT_FALSE(prop.get_dirty());
        return outcome::qx_error;
    }
    EXPECT_TRUE(prop.get_dirty());
    if constexpr (std::is_same_v<T, long long>) {
        if (prop.get() == 0) return outcome::zero_set;
    }
    if constexpr (std::is_same_v<T, qx::uuid>) {
        if (prop.get().is_null()) return outcome::nil_set;
    }
    return outcome::taken;
}

struct typed_case {
    const char* held_name;
    std::any held;
    outcome as_long, as_long_long, as_bool, as_text, as_bytes, as_uuid, as_list;
};

TEST(ArrayArchive, StrictTypesOnReading) {
    using o = outcome;
    const std::vector<typed_case> cases = {
        {"long", std::any(12L), o::taken, o::taken, o::bad_any_cast, o::bad_any_cast, o::bad_any_cast, o::nil_set,
         o::bad_any_cast},
        {"long long", std::any(12LL), o::bad_any_cast, o::taken, o::bad_any_cast, o::bad_any_cast, o::bad_any_cast,
         o::nil_set, o::bad_any_cast},
        {"int", std::any(12), o::bad_any_cast, o::taken, o::bad_any_cast, o::bad_any_cast, o::bad_any_cast,
         o::nil_set, o::bad_any_cast},
        {"bool", std::any(true), o::bad_any_cast, o::zero_set, o::taken, o::bad_any_cast, o::bad_any_cast,
         o::nil_set, o::bad_any_cast},
        {"text \"12\"", std::any(std::string("12")), o::bad_any_cast, o::zero_set, o::bad_any_cast, o::taken,
         o::taken, o::qx_error, o::bad_any_cast},
        {"uuid text", std::any(kId.to_string()), o::bad_any_cast, o::zero_set, o::bad_any_cast, o::taken, o::taken,
         o::taken, o::bad_any_cast},
        {"uuid", std::any(kId), o::bad_any_cast, o::zero_set, o::bad_any_cast, o::bad_any_cast, o::bad_any_cast,
         o::taken, o::bad_any_cast},
        {"text property", std::any(qx::property<std::string>(kId.to_string())), o::bad_any_cast, o::zero_set,
         o::bad_any_cast, o::bad_any_cast, o::bad_any_cast, o::taken, o::bad_any_cast},
        {"uuid property", std::any(qx::property<qx::uuid>(kId)), o::bad_any_cast, o::zero_set, o::bad_any_cast,
         o::bad_any_cast, o::bad_any_cast, o::taken, o::bad_any_cast},
        {"list", std::any(qx::any_list{}), o::bad_any_cast, o::zero_set, o::bad_any_cast, o::bad_any_cast,
         o::bad_any_cast, o::nil_set, o::taken},
        {"empty any", std::any(), o::bad_any_cast, o::zero_set, o::bad_any_cast, o::bad_any_cast, o::bad_any_cast,
         o::nil_set, o::bad_any_cast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_name);
        EXPECT_EQ(read_one<long>(c.held), c.as_long);
        EXPECT_EQ(read_one<long long>(c.held), c.as_long_long);
        EXPECT_EQ(read_one<bool>(c.held), c.as_bool);
        EXPECT_EQ(read_one<std::string>(c.held), c.as_text);
        EXPECT_EQ(read_one<qx::bytes>(c.held), c.as_bytes);
        EXPECT_EQ(read_one<qx::uuid>(c.held), c.as_uuid);
        EXPECT_EQ(read_one<qx::any_list>(c.held), c.as_list);
    }
}

TEST(ArrayArchive, WidenedAndConvertedValues) {
    qx::array_archive ar(qx::array_archive::map_type{
        {"i", std::any(-5)}, {"l", std::any(1L << 40)}, {"u", std::any(qx::property<qx::uuid>(kId))}});
    qx::property<long long> i, l;
    qx::property<qx::uuid> u;
    ar.value("i", i);
    ar.value("l", l);
    ar.value("u", u);
    EXPECT_EQ(i.get(), -5);
    EXPECT_EQ(l.get(), 1LL << 40);
    EXPECT_EQ(u.get(), kId);
}

TEST(ArrayArchive, MismatchStopsTheRecordMidway) {
    // Fields before the bad one are read, later ones are not.
    qx::array_archive::map_type map{{"type", std::any(1L)}, {"id", std::any(2L)}, {"isBlocked", std::any(1L)},
                                    {"name", std::any(std::string("n"))}};
    qx::array_archive ar(std::move(map));
    sample rec;
    EXPECT_THROW(rec.serialize(ar), std::bad_any_cast);
    EXPECT_TRUE(rec.type.get_dirty());
    EXPECT_EQ(rec.id.get(), 2);
    EXPECT_FALSE(rec.blocked.get_dirty());
    EXPECT_FALSE(rec.name.get_dirty());
}

TEST(ArrayArchive, Base64Forms) {
    struct b64 {
        qx::bytes raw;
        const char* text;
    };
    const std::vector<b64> cases = {
        {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qx::base64_encode(c.raw), c.text);
        EXPECT_EQ(qx::base64_decode(c.text), c.raw);
    }
    // Text that is not Base64 is not rejected.
    qx::array_archive ar(qx::array_archive::map_type{{"key", std::any(std::string("!!not base64!!"))}});
    qx::property<qx::bytes> key;
    EXPECT_NO_THROW(ar.value("key", key));
    EXPECT_TRUE(key.get_dirty());
}

}  // namespace
