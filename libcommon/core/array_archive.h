// Moves a record's properties to and from a map of field name to dynamically typed value: the
// element of the record arrays that messages carry.
#pragma once

#include <any>
#include <map>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"

namespace qx {

class array_archive {
public:
    using map_type = std::map<std::string, std::any>;

    // Writing direction: a record's serialize fills `array`.
    array_archive() = default;
    // Reading direction: a record's serialize reads from the map taken over.
    explicit array_archive(map_type&& map) : array(std::move(map)), inout_(false) {}

    bool get_inout() const { return inout_; }

    // Writing: only set properties make an entry (bytes as Base64 text).
    // Reading: an absent name leaves the property alone; a present one fills it and sets the flag.
    // long, bool, text, bytes and list take only their exact held type, else std::bad_any_cast.
    bool value(const std::string& name, property<long>& prop);
    bool value(const std::string& name, property<long long>& prop);
    bool value(const std::string& name, property<bool>& prop);
    bool value(const std::string& name, property<std::string>& prop);
    bool value(const std::string& name, property<bytes>& prop);
    bool value(const std::string& name, property<uuid>& prop);
    bool value(const std::string& name, property<any_list>& prop);

    map_type array;

private:
    bool inout_ = true;
};

// Standard Base64 (RFC 4648, padded) through GLib.
std::string base64_encode(const bytes& data);
// Whatever GLib's decoder makes of the text; never rejects it.
bytes base64_decode(const std::string& text);

}  // namespace qx
