// Host address and user lookups for the automatic record attributes.
#include "libcommon/core/log/pattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "libcommon/tools/format.h"

namespace qx::log {

namespace detail {

priority process_priority(level value) { return priority{value}; }

std::string select_dhost(const ifaddrs* list) {
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        in_addr addr{};
        std::copy_n(reinterpret_cast<const char*>(it->ifa_addr) + offsetof(sockaddr_in, sin_addr), sizeof addr,
                    reinterpret_cast<char*>(&addr));
        if (addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) return text;
    }
    return {};
}

std::optional<dhost> process_dhost() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    dhost out{select_dhost(list)};
    ::freeifaddrs(list);
    return out;
}

std::optional<user> process_user() {
    uid_t uid = ::getuid();
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::nullopt;
    return user{format::format_v("%s[%u]", found->pw_name, static_cast<unsigned>(uid))};
}

}  // namespace detail

pattern::pattern(std::initializer_list<attribute> attrs) {
    for (attribute a : attrs) set(a);
}

void pattern::set(attribute kind) {
    if (std::find(std::begin(allowed_pattern_attrs), std::end(allowed_pattern_attrs), kind) ==
        std::end(allowed_pattern_attrs))
        throw std::invalid_argument("Unsupported attribute");
    pattern_.insert(kind);
}

std::optional<pattern_attribute> pattern::get_cache(attribute kind) const {
    auto it = cache_.find(kind);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void pattern::reset() {
    pattern_.clear();
    cache_.clear();
}

namespace {

// The cached value of Kind, computed by Lookup on first use; "(none)" when the lookup fails.
template <typename Value, typename Lookup>
const pattern_attribute& cached(std::unordered_map<attribute, pattern_attribute>& cache, attribute kind,
                                Lookup lookup) {
    auto it = cache.find(kind);
    if (it == cache.end()) {
        std::optional<Value> found = lookup();
        Value value{found ? std::move(found->value) : std::string("(none)")};
        it = cache.emplace(kind, pattern_attribute(std::in_place_type<Value>, std::move(value))).first;
    }
    return it->second;
}

}  // namespace

std::vector<pattern_attribute> pattern::process(level value) {
    std::vector<pattern_attribute> out;
    // A fixed order, not the set's: records begin with USER, DHOST, PRI.
    if (pattern_.contains(attribute::user)) out.push_back(cached<user>(cache_, attribute::user, detail::process_user));
    if (pattern_.contains(attribute::dhost))
        out.push_back(cached<dhost>(cache_, attribute::dhost, detail::process_dhost));
    if (pattern_.contains(attribute::priority)) out.emplace_back(std::in_place_type<priority>, detail::process_priority(value));
    return out;
}

}  // namespace qx::log
