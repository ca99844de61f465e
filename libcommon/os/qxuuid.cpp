#include "libcommon/os/qxuuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "libcommon/core/qxls_exception.h"

namespace qx {

uuid::uuid() { uuid_clear(id_); }
uuid::uuid(const std::string& text) : uuid() { assign(text); }
uuid::uuid(std::string_view text) : uuid() { assign(text); }
uuid::uuid(const uuid& other) { std::memcpy(id_, other.id_, sizeof id_); }

uuid uuid::generate() {
    uuid out;
    uuid_generate_random(out.id_);
    return out;
}

void uuid::assign(const std::string& text) { assign(std::string_view(text)); }

void uuid::assign(std::string_view text) {
    // libuuid wants a NUL-terminated canonical form; anything but 36 characters cannot parse.
    char buffer[37] = {};
    if (text.size() != 36) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    std::memcpy(buffer, text.data(), 36);
    if (uuid_parse(buffer, id_) != 0)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
}

void uuid::assign(const std::vector<unsigned char>& data) { assign(data.data(), data.size()); }

void uuid::assign(const unsigned char* data, std::size_t size) {
    if (data == nullptr || size == 0) return;
    std::memcpy(id_, data, std::min<std::size_t>(size, sizeof id_));
}

uuid& uuid::operator=(const std::string& text) {
    assign(text);
    return *this;
}
uuid& uuid::operator=(std::string_view text) {
    assign(text);
    return *this;
}
uuid& uuid::operator=(const std::vector<unsigned char>& data) {
    assign(data);
    return *this;
}
uuid& uuid::operator=(const uuid& other) {
    std::memcpy(id_, other.id_, sizeof id_);
    return *this;
}

bool uuid::copy(const unsigned char* data, std::size_t size) {
    if (data == nullptr || size != sizeof id_ || !is_null()) return false;
    std::memcpy(id_, data, sizeof id_);
    return true;
}

bool uuid::copy(std::vector<unsigned char>& out) const {
    out.assign(id_, id_ + sizeof id_);
    return true;
}

std::string uuid::to_string() const {
    char buffer[37];
    uuid_unparse_lower(id_, buffer);
    return std::string(buffer, 36);
}

uuid::operator std::vector<unsigned char>() const { return std::vector<unsigned char>(id_, id_ + sizeof id_); }

bool uuid::is_null() const { return uuid_is_null(id_) != 0; }

bool uuid::operator==(const uuid& other) const { return uuid_compare(id_, other.id_) == 0; }

std::size_t uuid::container_hash::operator()(const uuid& id) const {
    std::size_t seed = 0;
    for (unsigned char b : id.id_) {
        std::uint32_t mixed = static_cast<std::uint32_t>(b + 0x9e3779b8u);
        seed ^= mixed + (seed << 6) + (seed >> 2);
    }
    return seed;
}

}  // namespace qx
