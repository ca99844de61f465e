// JSON-GLib builder and generator behind the audit record formatter.
#include "libcommon/core/log/formatter/json_formatter.h"

#include <json-glib/json-glib.h>

namespace qx::log {

void json_formatter::json_deleter::operator()(JsonBuilder* builder) const { g_object_unref(builder); }

json_formatter::json_formatter() : builder_(json_builder_new()) {}

void json_formatter::begin_impl() { json_builder_begin_object(builder_.get()); }

void json_formatter::end_impl() { json_builder_end_object(builder_.get()); }

void json_formatter::add_member(std::string_view name, const std::string& text) {
    std::string key(name);
    json_builder_set_member_name(builder_.get(), key.c_str());
    json_builder_add_string_value(builder_.get(), text.c_str());
}

std::string json_formatter::build_impl() {
    JsonNode* root = json_builder_get_root(builder_.get());
    if (root == nullptr) return {};
    JsonGenerator* generator = json_generator_new();
    json_generator_set_pretty(generator, FALSE);
    json_generator_set_root(generator, root);
    gchar* data = json_generator_to_data(generator, nullptr);
    std::string out = data != nullptr ? data : "";
    g_free(data);
    // The generator escapes every control character but 0x1f, which no JSON reader takes raw.
    // Outside strings it writes none, and it is never part of a UTF-8 sequence.
    if (out.find('\x1f') != std::string::npos) {
        std::string escaped;
        escaped.reserve(out.size() + 8);
        for (const char c : out) {
            if (c == '\x1f')
                escaped += "\\u001f";
            else
                escaped += c;
        }
        out.swap(escaped);
    }
    g_object_unref(generator);
    json_node_unref(root);
    return out;
}

}  // namespace qx::log
