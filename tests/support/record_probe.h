// Archives that probe a record's field list through its serialize: the names and types in order,
// a fill of every property with distinct values, and a text dump of every property.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"

namespace qx::test {

template <typename T>
std::string type_code() {
    if constexpr (std::is_same_v<T, long>) return "l";
    else if constexpr (std::is_same_v<T, long long>) return "ll";
    else if constexpr (std::is_same_v<T, bool>) return "b";
    else if constexpr (std::is_same_v<T, std::string>) return "s";
    else if constexpr (std::is_same_v<T, uuid>) return "u";
    else if constexpr (std::is_same_v<T, bytes>) return "y";
    else if constexpr (std::is_same_v<T, any_list>) return "list";
    else static_assert(!sizeof(T), "not a record property type");
}

// "name:type" of every field, in field-list order.
struct field_list_archive {
    std::vector<std::string> fields;
    bool get_inout() const { return true; }
    template <typename T>
    void value(const std::string& name, property<T>&) {
        fields.push_back(name + ":" + type_code<T>());
    }
};

// Sets every property to a value made of the seed and the field's position; texts, bytes and
// lists are never empty so that every writer carries them.
struct filler_archive {
    int seed = 1;
    int n = 0;
    bool get_inout() const { return false; }
    std::string uuid_text_of(int field) const {
        char text[40];
        std::snprintf(text, sizeof text, "5f3c%04x-1d2e-4b8a-9c0d-%012x", seed & 0xffff, field);
        return text;
    }
    template <typename T>
    void value(const std::string& name, property<T>& prop) {
        ++n;
        if constexpr (std::is_same_v<T, long>) prop = static_cast<long>(seed * 100 + n);
        else if constexpr (std::is_same_v<T, long long>) prop = static_cast<long long>(seed * 100 + n) * 10000000000LL;
        else if constexpr (std::is_same_v<T, bool>) prop = (n + seed) % 2 == 0;
        else if constexpr (std::is_same_v<T, std::string>) {
            // Uuids kept as text still have to be uuid text: their columns hold uuids.
            const bool uuid_text = name.size() >= 4 && (name.ends_with("uuid") || name.ends_with("Uuid"));
            prop = uuid_text ? uuid_text_of(n) : name + "-" + std::to_string(seed);
        } else if constexpr (std::is_same_v<T, uuid>) prop = uuid(uuid_text_of(n)); else if constexpr (std::is_same_v<T, bytes>) prop = bytes{static_cast<unsigned char>(n), static_cast<unsigned char>(seed), 0xff, 0x00};
        else if constexpr (std::is_same_v<T, any_list>) prop = any_list{static_cast<long>(n), static_cast<long>(seed)};
    }
};

// Every property as text: "name=value;" when set, "name-;" when unset.
struct dump_archive {
    std::string out;
    bool get_inout() const { return true; }
    template <typename T>
    void value(const std::string& name, property<T>& prop) {
        out += name;
        if (!prop.get_dirty()) {
            out += "-;";
            return;
        }
        out += "=";
        const T& v = prop.get();
        if constexpr (std::is_same_v<T, std::string>) out += v;
        else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, uuid>) out += v.to_string();
        else if constexpr (std::is_same_v<T, bytes>) {
            for (unsigned char b : v) out += std::to_string(b) + ",";
        } else if constexpr (std::is_same_v<T, any_list>) {
            for (const auto& e : v) {
                if (e.type() == typeid(long)) out += std::to_string(std::any_cast<long>(e)) + ",";
                else if (e.type() == typeid(long long)) out += std::to_string(std::any_cast<long long>(e)) + "LL,";
                else out += "?,";
            }
        } else out += std::to_string(v);
        out += ";";
    }
};

template <typename R>
std::vector<std::string> field_list() {
    R record;
    field_list_archive ar;
    record.serialize(ar);
    return ar.fields;
}

template <typename R>
void fill(R& record, int seed = 1) {
    filler_archive ar{seed};
    record.serialize(ar);
}

template <typename R>
std::string dump(const R& record) {
    R copy = record;
    dump_archive ar;
    copy.serialize(ar);
    return ar.out;
}

}  // namespace qx::test
