// The automatic attributes of every record (user, host address, priority) and their cache.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <ifaddrs.h>

#include "libcommon/core/log/attrs.h"

namespace qx::log {

using pattern_attribute = std::variant<priority, dhost, user>;

inline constexpr attribute allowed_pattern_attrs[] = {attribute::priority, attribute::dhost, attribute::user};

namespace detail {
priority process_priority(level value);
// First IPv4 address other than 127.0.0.1; empty when none, nullopt when the list cannot be read.
std::optional<dhost> process_dhost();
// "name[uid]" of the real user; nullopt when the lookup fails.
std::optional<user> process_user();
// The choice made by process_dhost, over a given interface list.
std::string select_dhost(const ifaddrs* list);
}  // namespace detail

class pattern {
public:
    pattern() = default;
    pattern(std::initializer_list<attribute> attrs);
    pattern(const pattern&) = default;
    pattern(pattern&&) = default;
    pattern& operator=(const pattern&) = default;
    pattern& operator=(pattern&&) = default;

    // Throws std::invalid_argument "Unsupported attribute" for anything but priority, dhost, user.
    void set(attribute kind);
    template <typename... Rest>
    void set(attribute first, Rest... rest) {
        set(first);
        (set(rest), ...);
    }

    std::optional<pattern_attribute> get_cache(attribute kind) const;
    void reset();
    bool empty() const { return pattern_.empty(); }

    // Automatic values of one record, always in the order user, dhost, priority.
    std::vector<pattern_attribute> process(level value);

private:
    std::unordered_set<attribute> pattern_;
    std::unordered_map<attribute, pattern_attribute> cache_;
};

}  // namespace qx::log
