// Per-resource texts reported by agents, kept in memory only for the consoles' resource lists.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "libcommon/os/qxuuid.h"

namespace qx {

class dynamic_field {
public:
    dynamic_field() = default;
    dynamic_field(const dynamic_field&) = delete;
    dynamic_field& operator=(const dynamic_field&) = delete;

    // The last text reported for the resource, or the empty text; never inserts.
    std::string get_value(const uuid& id) const;
    // Creates or replaces the resource's text.
    void update(const uuid& id, const std::string& text);

private:
    mutable std::mutex lock_;
    std::unordered_map<uuid, std::string, uuid::container_hash> field_;  // guarded by lock_
};

}  // namespace qx
