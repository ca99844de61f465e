#include "libcommon/core/array_archive.h"

#include <glib.h>

#include <memory>

#include "libcommon/tools/lexical_cast.h"

namespace qx {

namespace {

template <typename T>
bool write_entry(array_archive::map_type& map, const std::string& name, const property<T>& prop) {
    if (!prop.get_dirty()) return false;
    map.insert_or_assign(name, std::any(prop.get()));
    return true;
}

// Exact held type or std::bad_any_cast.
template <typename T>
bool read_exact(const array_archive::map_type& map, const std::string& name, property<T>& prop) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    prop.set(std::any_cast<const T&>(it->second));
    return true;
}

}  // namespace

std::string base64_encode(const bytes& data) {
    std::unique_ptr<gchar, decltype(&g_free)> text(g_base64_encode(data.data(), data.size()), &g_free);
    return text ? std::string(text.get()) : std::string();
}

bytes base64_decode(const std::string& text) {
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> data(g_base64_decode(text.c_str(), &size), &g_free);
    if (!data || size == 0) return {};
    return bytes(data.get(), data.get() + size);
}

bool array_archive::value(const std::string& name, property<long>& prop) {
    return inout_ ? write_entry(array, name, prop) : read_exact(array, name, prop);
}

bool array_archive::value(const std::string& name, property<long long>& prop) {
    if (inout_) return write_entry(array, name, prop);
    auto it = array.find(name);
    if (it == array.end()) return false;
    // Never fails: a JSON integer arrives as long, a wrong type reads as 0.
    const std::any& held = it->second;
    long long out = 0;
    if (const auto* v = std::any_cast<long long>(&held))
        out = *v;
    else if (const auto* l = std::any_cast<long>(&held))
        out = *l;
    else if (const auto* i = std::any_cast<int>(&held))
        out = *i;
    prop.set(out);
    return true;
}

bool array_archive::value(const std::string& name, property<bool>& prop) {
    return inout_ ? write_entry(array, name, prop) : read_exact(array, name, prop);
}

bool array_archive::value(const std::string& name, property<std::string>& prop) {
    return inout_ ? write_entry(array, name, prop) : read_exact(array, name, prop);
}

bool array_archive::value(const std::string& name, property<bytes>& prop) {
    if (inout_) {
        if (!prop.get_dirty()) return false;
        array.insert_or_assign(name, std::any(base64_encode(prop.get())));
        return true;
    }
    auto it = array.find(name);
    if (it == array.end()) return false;
    prop.set(base64_decode(std::any_cast<const std::string&>(it->second)));
    return true;
}

bool array_archive::value(const std::string& name, property<uuid>& prop) {
    if (inout_) return write_entry(array, name, prop);
    auto it = array.find(name);
    if (it == array.end()) return false;
    // Never a type error: anything that is no uuid (text) reads as the nil uuid.
    prop.set(lexical_cast<uuid>(it->second));
    return true;
}

bool array_archive::value(const std::string& name, property<any_list>& prop) {
    return inout_ ? write_entry(array, name, prop) : read_exact(array, name, prop);
}

}  // namespace qx
