// Conversions to text and out of std::any: log time stamps, hex renderings of byte strings,
// uuids and id lists from the values the archives produce. Each qx::lexical_cast is named by
// its target type: lexical_cast<std::string>(...), lexical_cast<qx::uuid>(...), ...
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

// Two hex digits per byte of [first, last), optionally upper-case and blank-separated.
template <typename InputIt>
std::string make_hex_string(InputIt first, InputIt last, bool use_uppercase = false, bool insert_spaces = false) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    const char* digits = use_uppercase ? upper : lower;
    std::string out;
    if constexpr (std::forward_iterator<InputIt>) out.reserve(static_cast<std::size_t>(std::distance(first, last)) * 3);
    for (bool first_byte = true; first != last; ++first, first_byte = false) {
        if (insert_spaces && !first_byte) out.push_back(' ');
        auto b = static_cast<unsigned char>(*first);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// Time point as text: Format through strftime conversions of the local time, then, when
// Microsec is set, "." and the milliseconds within the second (three digits).
template <typename Out>
    requires std::same_as<Out, std::string>
Out lexical_cast(const std::chrono::system_clock::time_point& In, std::string_view Format, bool Microsec) {
    using namespace std::chrono;
    auto whole = floor<seconds>(In);
    std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
    std::tm local{};
    // Every pool's workers stamp log lines at once: never the shared static buffer of localtime.
    localtime_r(&seconds_since_epoch, &local);
    std::ostringstream out;
    std::string format(Format);
    const auto& facet = std::use_facet<std::time_put<char>>(out.getloc());
    facet.put(std::ostreambuf_iterator<char>(out), out, ' ', &local, format.data(), format.data() + format.size());
    if (Microsec) {
        auto ms = duration_cast<milliseconds>(In - whole).count();
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
        out << fraction;
    }
    return out.str();
}

// Hex text of a byte string; brief: the first and last four hex digits around "...". A value of
// fewer than four hex digits (one byte) is written whole.
template <typename Out>
    requires std::same_as<Out, std::string>
Out lexical_cast(const bytes& In, bool brief) {
    std::string hex = make_hex_string(In.begin(), In.end(), false, false);
    if (!brief || hex.size() < 4) return hex;
    const std::size_t n = hex.size();
    char out[12];
    std::snprintf(out, sizeof out, "%c%c%c%c...%c%c%c%c", hex[0], hex[1], hex[2], hex[3], hex[n - 4], hex[n - 3],
                  hex[n - 2], hex[n - 1]);
    return std::string(out, 11);
}

// A uuid out of a dynamically typed value: a uuid, uuid text, or a property holding either;
// anything else is the nil uuid. Text that does not parse throws (internal error, code 1).
template <typename Out>
    requires std::same_as<Out, uuid>
Out lexical_cast(const std::any& in) {
    if (const auto* id = std::any_cast<uuid>(&in)) return *id;
    if (const auto* text = std::any_cast<std::string>(&in)) return uuid(*text);
    if (const auto* prop = std::any_cast<property<std::string>>(&in)) return uuid(prop->get());
    if (const auto* prop = std::any_cast<property<uuid>>(&in)) return prop->get();
    return uuid();
}

namespace detail {

inline std::vector<long long> any_ids(const std::vector<std::any>& In) {
    std::vector<long long> out;
    out.reserve(In.size());
    for (const auto& value : In) {
        if (const auto* i = std::any_cast<int>(&value))
            out.push_back(*i);
        else if (const auto* l = std::any_cast<long>(&value))
            out.push_back(*l);
        else if (const auto* ll = std::any_cast<long long>(&value))
            out.push_back(*ll);
        else if (const auto* c = std::any_cast<char>(&value))
            out.push_back(*c);
        else
            throw std::bad_any_cast();
    }
    return out;
}

}  // namespace detail

// An id list out of dynamically typed values: int, long, long long and char convert; any other
// element (or an empty one) fails the whole list with std::bad_any_cast. The target may be
// named as the element type or as the vector.
template <typename Out>
    requires std::same_as<Out, long long>
std::vector<long long> lexical_cast(const std::vector<std::any>& In) {
    return detail::any_ids(In);
}

template <typename Out>
    requires std::same_as<Out, std::vector<long long>>
Out lexical_cast(const std::vector<std::any>& In) {
    return detail::any_ids(In);
}

}  // namespace qx
