// The JSON configuration reader: sections are found by JSONPath and laid over built-in defaults.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <json-glib/json-glib.h>

#include "libcommon/core/raii.h"

namespace qx {

// One section: key to value. After an overlay a value is a bool, an int or a std::string according
// to the JSON kind found in the file, whatever the type of the default was.
using app_config_unit = std::map<std::string, std::any>;

// The value of `key` in a section as T (int, bool or std::string); `section` names the section in
// messages ("transport.agentsocket"). A missing key raises code 18, a value of another kind code 5;
// both texts name the key and the section.
template <typename T>
const T& config_value(const app_config_unit& unit, std::string_view section, const std::string& key);

class app_config {
public:
    using app_config_type = std::variant<int, bool, std::string>;

    // One member of a matched node.
    class member {
    public:
        member() = default;
        // Takes its own reference to the node.
        explicit member(JsonNode* node);
        ~member();
        member(const member&) = delete;
        member& operator=(const member&) = delete;
        member(member&& other) noexcept;
        member& operator=(member&& other) noexcept;

        // bool, int or std::string by the JSON kind; empty for other kinds. Throws on an empty member.
        std::any get_value() const;
        const GError* get_lasterror() const { return lastError_.get(); }

    private:
        JsonNode* member_ = nullptr;
        gerror_guard lastError_;
    };

    // The result of a path query: the array of matched nodes, or none when the query failed.
    class object {
    public:
        object() = default;
        // Takes over the array node that the query returned.
        explicit object(JsonNode* parent);
        ~object();
        object(const object&) = delete;
        object& operator=(const object&) = delete;
        object(object&& other) noexcept;
        object& operator=(object&& other) noexcept;

        explicit operator bool() const { return objects_ != nullptr; }

        // Overlays the first match onto the unit; false when nothing matched.
        bool get_values_member(app_config_unit& unit) const;
        // The same for the member `name` of the first match; false when nothing matched or the
        // first match has no such member.
        bool get_values_member(const std::string& name, app_config_unit& unit) const;
        member operator[](const std::string& name) const;
        // Whether the first match has the member; `value` is not filled.
        bool get_member(const std::string& name, app_config_type& value) const;

    private:
        JsonObject* first_object() const;

        JsonArray* objects_ = nullptr;
        JsonNode* parent_ = nullptr;
    };

    app_config() = default;
    virtual ~app_config();
    app_config(const app_config&) = delete;
    app_config& operator=(const app_config&) = delete;

    // The largest configuration file read; a larger one is refused.
    static constexpr std::size_t max_file_size = 1u << 20;

    // Reads the file once and parses it. Only a regular file (a link to one is followed) of at
    // most max_file_size bytes is read; anything else, and text that does not parse, throws
    // code 1 with a message naming the file.
    virtual void load(const std::string& path);
    // The matches of a JSONPath expression; a rejected expression gives an object without array
    // and keeps its error.
    object get_path(const std::string& expression);
    const GError* get_lasterror() const { return lastError_.get(); }
    // The whole document, pretty-printed.
    virtual std::string get_data() const;

protected:
    JsonParser* parser_ = nullptr;
    JsonReader* reader_ = nullptr;
    gerror_guard lastError_;
};

}  // namespace qx
