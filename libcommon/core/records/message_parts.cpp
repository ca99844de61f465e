// Audit texts out of a console request's log.
#include "libcommon/core/records/message_parts.h"

namespace qx {

std::string field_log::get(long long id, const std::string& name) const {
    auto record = array.find(id);
    if (record == array.end()) return "???";
    auto field = record->second.find(name);
    if (field == record->second.end()) return "???";
    const std::any& value = field->second;
    const auto& type = value.type();
    if (type == typeid(long)) return std::to_string(std::any_cast<long>(value));
    if (type == typeid(long long)) return std::to_string(std::any_cast<long long>(value));
    if (type == typeid(std::string)) return std::any_cast<const std::string&>(value);
    if (type == typeid(bool)) return std::any_cast<bool>(value) ? "1" : "0";
    if (type == typeid(qx::uuid)) return std::any_cast<const qx::uuid&>(value).to_string();
    return "no support type";
}

}  // namespace qx
