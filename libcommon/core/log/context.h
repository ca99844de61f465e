// Attributes that every record of a context carries after the automatic ones.
#pragma once

#include <unordered_map>
#include <variant>

#include "libcommon/core/log/attrs.h"

namespace qx::log {

using context_value = std::variant<action, action_id, admin, dhost, login, shost, user>;
using attribute_table = std::unordered_map<attribute, context_value>;

class context {
public:
    context() = default;

    template <attribute A>
    void set(const attribute_value<A>& value) {
        attributes_.insert_or_assign(A, context_value(value));
    }

    bool empty() const { return attributes_.empty(); }
    std::size_t size() const { return attributes_.size(); }
    attribute_table::const_iterator begin() const { return attributes_.begin(); }
    attribute_table::const_iterator end() const { return attributes_.end(); }
    void drop(attribute kind) { attributes_.erase(kind); }
    void reset() { attributes_.clear(); }

private:
    attribute_table attributes_;
};

}  // namespace qx::log
