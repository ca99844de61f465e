// Builds one audit record as a JSON object and renders it as one line of compact JSON.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "libcommon/core/log/attrs.h"
#include "libcommon/core/log/formatter/formatter.h"

// JSON-GLib's builder, without its headers.
struct _JsonBuilder;
typedef struct _JsonBuilder JsonBuilder;

namespace qx::log {

class json_formatter : public formatter<json_formatter> {
public:
    struct json_deleter {
        void operator()(JsonBuilder* builder) const;
    };

    json_formatter();
    json_formatter(json_formatter&&) = default;
    json_formatter& operator=(json_formatter&&) = default;
    json_formatter(const json_formatter&) = delete;
    json_formatter& operator=(const json_formatter&) = delete;
    ~json_formatter() = default;

    void begin_impl();
    template <attribute A>
    void add_impl(const attribute_value<A>& value) {
        if (key_) throw std::logic_error("json_formatter: wrong order");
        add_member(attribute_value<A>::name(), value.view());
    }
    void end_impl();
    // Compact JSON of the root; empty when there is none.
    std::string build_impl();

    // False once moved from.
    bool valid() const { return builder_ != nullptr; }

private:
    void add_member(std::string_view name, const std::string& text);

    std::unique_ptr<JsonBuilder, json_deleter> builder_;
    std::optional<std::string> key_;
};

}  // namespace qx::log
