// 16-byte identifier of messages, resources, templates and dynamic fields, over libuuid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

using qxuuid_t = unsigned char[16];

class uuid {
public:
    uuid();
    uuid(const std::string& text);
    uuid(std::string_view text);
    uuid(const char* text) : uuid(std::string_view(text)) {}
    uuid(const uuid& other);

    static uuid generate();

    void assign(const std::string& text);
    void assign(std::string_view text);
    void assign(const std::vector<unsigned char>& data);
    void assign(const unsigned char* data, std::size_t size);
    uuid& operator=(const std::string& text);
    uuid& operator=(std::string_view text);
    uuid& operator=(const std::vector<unsigned char>& data);
    uuid& operator=(const uuid& other);

    // Sets the uuid from exactly 16 bytes, only while it is still nil.
    bool copy(const unsigned char* data, std::size_t size);
    // Replaces the vector's contents with the 16 bytes.
    bool copy(std::vector<unsigned char>& out) const;

    std::string to_string() const;
    operator std::string() const { return to_string(); }
    operator std::vector<unsigned char>() const;

    bool is_null() const;
    bool operator==(const uuid& other) const;
    bool operator!=(const uuid& other) const { return !(*this == other); }

    const unsigned char* data() const { return id_; }

    struct container_hash {
        std::size_t operator()(const uuid& id) const;
    };

private:
    qxuuid_t id_;
};

}  // namespace qx
