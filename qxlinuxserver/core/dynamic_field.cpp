#include "qxlinuxserver/core/dynamic_field.h"

namespace qx {

std::string dynamic_field::get_value(const uuid& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = field_.find(id);
    return it == field_.end() ? std::string() : it->second;
}

void dynamic_field::update(const uuid& id, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    field_.insert_or_assign(id, text);
}

}  // namespace qx
