// Members of an audit record: the attribute kinds, their value types, JSON names and value texts.
#pragma once

#include <string>
#include <string_view>

#include "libcommon/core/log/facility.h"
#include "libcommon/core/log/level.h"

namespace qx::log {

enum action_type : int {
    qxauth = 0,
    qxres = 1,
    qxses = 2,
    qxmgr = 3,
    qxacl = 4,
    qxkey = 5,
    qxconf = 6,
    qxproc = 7,
};

constexpr std::string_view stringify(action_type value) {
    switch (value) {
        case qxauth: return "qxauth";
        case qxres: return "qxres";
        case qxses: return "qxses";
        case qxmgr: return "qxmgr";
        case qxacl: return "qxacl";
        case qxkey: return "qxkey";
        case qxconf: return "qxconf";
        case qxproc: return "qxproc";
    }
    return "unknown";
}

// The enumerators live in their own namespace: "user" and "debug" are also facility and level names.
namespace attribute_kind {
enum attribute : int {
    action = 0,
    action_id = 1,
    admin = 2,
    dhost = 3,
    login = 4,
    message = 5,
    priority = 6,
    result = 7,
    shost = 8,
    user = 9,
};
}  // namespace attribute_kind
using attribute = attribute_kind::attribute;

template <attribute A>
struct attribute_traits;

template <>
struct attribute_traits<attribute::action> {
    using type = std::string;
    static constexpr std::string_view name = "ACTION";
};
template <>
struct attribute_traits<attribute::action_id> {
    using type = action_type;
    // The first three letters are Cyrillic (U+0410, U+0421, U+0422).
    static constexpr std::string_view name = "\xD0\x90\xD0\xA1\xD0\xA2IONID";
};
template <>
struct attribute_traits<attribute::admin> {
    using type = bool;
    static constexpr std::string_view name = "ADMIN";
};
template <>
struct attribute_traits<attribute::dhost> {
    using type = std::string;
    static constexpr std::string_view name = "DHOST";
};
template <>
struct attribute_traits<attribute::login> {
    using type = std::string;
    static constexpr std::string_view name = "LOGIN";
};
template <>
struct attribute_traits<attribute::priority> {
    using type = level;
    static constexpr std::string_view name = "PRI";
};
template <>
struct attribute_traits<attribute::result> {
    using type = bool;
    static constexpr std::string_view name = "RESULT";
};
template <>
struct attribute_traits<attribute::shost> {
    using type = std::string;
    static constexpr std::string_view name = "SHOST";
};
template <>
struct attribute_traits<attribute::user> {
    using type = std::string;
    static constexpr std::string_view name = "USER";
};

template <attribute A>
struct attribute_value {
    using value_type = typename attribute_traits<A>::type;
    static constexpr attribute kind = A;
    static constexpr std::string_view name() { return attribute_traits<A>::name; }

    value_type value{};

    bool operator==(const attribute_value& other) const { return value == other.value; }

    // The value as it appears in a record.
    std::string view() const {
        if constexpr (A == attribute::admin)
            return value ? "yes" : "no";
        else if constexpr (A == attribute::result)
            return value ? "success" : "failure";
        else if constexpr (A == attribute::action_id || A == attribute::priority)
            return std::string(stringify(value));
        else
            return value;
    }
};

using action = attribute_value<attribute::action>;
using action_id = attribute_value<attribute::action_id>;
using admin = attribute_value<attribute::admin>;
using dhost = attribute_value<attribute::dhost>;
using login = attribute_value<attribute::login>;
using priority = attribute_value<attribute::priority>;
using shost = attribute_value<attribute::shost>;
using user = attribute_value<attribute::user>;

}  // namespace qx::log
