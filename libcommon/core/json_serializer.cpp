// The JSON archive over JSON-GLib's parser, reader, builder and generator.
#include "libcommon/core/json_serializer.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include "libcommon/core/json_depth.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/raii.h"

namespace qx {

namespace {

// Throw-site lines of the archive's errors.
constexpr int line_filter_member = 307;
constexpr int line_token_relation = 451;
constexpr int line_token_condition = 460;
constexpr int line_token_value = 514;
constexpr int line_token_member = 520;
constexpr int line_load_empty = 491;
constexpr int line_load_parse = 501;

constexpr const char* no_support_type = "no support type";

[[noreturn]] void wrong_filter(int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::filter, true, QX_FILE, line);
}

enum class node_kind { boolean, integer, string, other };

node_kind kind_of(JsonNode* node) {
    if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node)) return node_kind::other;
    GType type = json_node_get_value_type(node);
    if (type == G_TYPE_BOOLEAN) return node_kind::boolean;
    if (type == G_TYPE_INT64 || type == G_TYPE_INT) return node_kind::integer;
    if (type == G_TYPE_STRING) return node_kind::string;
    return node_kind::other;
}

std::string string_of(JsonNode* node) {
    const char* text = json_node_get_string(node);
    return text != nullptr ? text : "";
}

const char* const relation_texts[] = {"equal", "less", "greater", "equalless", "equalgreater", "between", "like"};

// Decimal key of a numbered log member: an optional minus, then digits up to the first other
// character; no digits gives 0. Saturates instead of overflowing.
long long log_key(const char* name) {
    bool negative = *name == '-';
    if (negative) ++name;
    unsigned long long magnitude = 0;
    constexpr unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (; *name >= '0' && *name <= '9'; ++name) {
        magnitude = magnitude * 10 + static_cast<unsigned>(*name - '0');
        if (magnitude > limit) {
            magnitude = limit;
            while (name[1] >= '0' && name[1] <= '9') ++name;
        }
    }
    long long key = static_cast<long long>(magnitude);
    return negative ? -key : key;
}

// index/next: JSON-GLib's integer reading of any scalar (a number truncated, a boolean 0 or 1,
// anything else 0), kept to 32 bits.
int token_number(JsonNode* node) {
    if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node)) return 0;
    GType type = json_node_get_value_type(node);
    long long number = 0;
    if (type == G_TYPE_INT64 || type == G_TYPE_INT) number = json_node_get_int(node);
    else if (type == G_TYPE_BOOLEAN) number = json_node_get_boolean(node) ? 1 : 0;
    else if (type == G_TYPE_DOUBLE) {
        double d = json_node_get_double(node);
        // Out of range (or NaN) converts to nothing meaningful; such a number reads as 0.
        if (d > -9.2e18 && d < 9.2e18) number = static_cast<long long>(d);
    }
    return static_cast<int>(number);
}

}  // namespace

// ---- scopes

class json_archive::member_scope {
public:
    member_scope(JsonReader* reader, const std::string& name)
        : reader_(reader), entered_(reader != nullptr && json_reader_read_member(reader, name.c_str()) != FALSE) {}
    ~member_scope() {
        if (reader_ != nullptr) json_reader_end_member(reader_);
    }
    member_scope(const member_scope&) = delete;
    member_scope& operator=(const member_scope&) = delete;
    bool entered() const { return entered_; }

private:
    JsonReader* reader_;
    bool entered_;
};

class json_archive::element_scope {
public:
    element_scope(JsonReader* reader, int index)
        : reader_(reader),
          entered_(reader != nullptr && json_reader_read_element(reader, static_cast<guint>(index)) != FALSE) {}
    ~element_scope() {
        if (reader_ != nullptr) json_reader_end_element(reader_);
    }
    element_scope(const element_scope&) = delete;
    element_scope& operator=(const element_scope&) = delete;
    bool entered() const { return entered_; }

private:
    JsonReader* reader_;
    bool entered_;
};

// ---- lifetime

json_archive::json_archive() : parser_(json_parser_new()), builder_(json_builder_new()) {}

json_archive::~json_archive() {
    if (reader_ != nullptr) g_object_unref(reader_);
    if (builder_ != nullptr) g_object_unref(builder_);
    if (parser_ != nullptr) g_object_unref(parser_);
}

// ---- writing

void json_archive::in_value(const std::string& name, long value) {
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_int_value(builder_, value);
}

void json_archive::in_value(const std::string& name, long long value) {
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_int_value(builder_, value);
}

void json_archive::in_value(const std::string& name, bool value) {
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_boolean_value(builder_, value);
}

void json_archive::in_value(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_string_value(builder_, value.c_str());
}

void json_archive::in_value(const std::string& name, const uuid& value) {
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_string_value(builder_, value.to_string().c_str());
}

void json_archive::in_value(const std::string& name, const bytes& value) {
    if (value.empty()) return;
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_string_value(builder_, base64_encode(value).c_str());
}

void json_archive::in_value(const std::string& name, const any_list& value) {
    if (value.empty()) return;
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_begin_array(builder_);
    for (const auto& element : value) write_value(element);
    json_builder_end_array(builder_);
}

void json_archive::in_value(const std::string& name, const record_map& value) {
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_begin_object(builder_);
    write_entries(value, false, false);
    json_builder_end_object(builder_);
}

void json_archive::in_value(const std::string& name, json_archive& inner) {
    JsonNode* root = json_builder_get_root(inner.builder_);
    if (root == nullptr) return;
    json_builder_set_member_name(builder_, name.c_str());
    json_builder_add_value(builder_, root);
}

void json_archive::write_entry(const std::string& key, const std::any& value, bool nested_maps,
                               bool nested_records) {
    const auto& type = value.type();
    if (type == typeid(long)) {
        in_value(key, std::any_cast<long>(value));
    } else if (type == typeid(long long)) {
        in_value(key, std::any_cast<long long>(value));
    } else if (type == typeid(std::string)) {
        const auto& text = std::any_cast<const std::string&>(value);
        if (!text.empty()) in_value(key, text);
    } else if (type == typeid(bool)) {
        in_value(key, std::any_cast<bool>(value));
    } else if (type == typeid(any_list)) {
        in_value(key, std::any_cast<const any_list&>(value));
    } else if (type == typeid(uuid)) {
        in_value(key, std::any_cast<const uuid&>(value));
    } else if (nested_maps && type == typeid(record_map)) {
        in_value(key, std::any_cast<const record_map&>(value));
    } else if (nested_records && type == typeid(records_array)) {
        auto records = std::any_cast<records_array>(value);
        this->value(key, records);
    } else {
        json_builder_set_member_name(builder_, key.c_str());
        json_builder_add_string_value(builder_, no_support_type);
    }
}

void json_archive::write_entries(const record_map& map, bool nested_maps, bool nested_records) {
    for (const auto& [key, value] : map) write_entry(key, value, nested_maps, nested_records);
}

bool json_archive::write_value(const std::any& element) {
    const auto& type = element.type();
    if (type == typeid(int)) json_builder_add_int_value(builder_, std::any_cast<int>(element));
    else if (type == typeid(long)) json_builder_add_int_value(builder_, std::any_cast<long>(element));
    else if (type == typeid(long long)) json_builder_add_int_value(builder_, std::any_cast<long long>(element));
    else if (type == typeid(std::string))
        json_builder_add_string_value(builder_, std::any_cast<const std::string&>(element).c_str());
    else if (type == typeid(const char*)) {
        const char* text = std::any_cast<const char*>(element);
        json_builder_add_string_value(builder_, text != nullptr ? text : "");
    } else if (type == typeid(char*)) {
        const char* text = std::any_cast<char*>(element);
        json_builder_add_string_value(builder_, text != nullptr ? text : "");
    } else if (type == typeid(bool)) json_builder_add_boolean_value(builder_, std::any_cast<bool>(element));
    else if (type == typeid(uuid))
        json_builder_add_string_value(builder_, std::any_cast<const uuid&>(element).to_string().c_str());
    else return false;
    return true;
}

bool json_archive::value(const std::string& name, records_array& records) {
    if (inout_) {
        if (records.empty()) return true;
        json_builder_set_member_name(builder_, name.c_str());
        json_builder_begin_array(builder_);
        for (const auto& record : records) {
            json_builder_begin_object(builder_);
            write_entries(record, true, true);
            json_builder_end_object(builder_);
        }
        json_builder_end_array(builder_);
        return true;
    }

    member_scope member(reader_, name);
    if (!member.entered() || !json_reader_is_array(reader_)) return false;
    const int n = json_reader_count_elements(reader_);
    for (int i = 0; i < n; ++i) {
        element_scope element(reader_, i);
        if (!element.entered()) continue;
        record_map record;
        for (const auto& key : list_members()) {
            member_scope entry(reader_, key);
            if (!entry.entered()) continue;
            if (json_reader_is_array(reader_)) {
                bool of_objects = false;
                if (json_reader_count_elements(reader_) > 0) {
                    element_scope first(reader_, 0);
                    of_objects = first.entered() && json_reader_is_object(reader_);
                }
                if (of_objects) record[key] = read_records_here();
                else record[key] = read_list_here();
            } else if (json_reader_is_object(reader_)) {
                record[key] = read_object();
            } else {
                record[key] = read_value();
            }
        }
        if (!record.empty()) records.push_back(std::move(record));
    }
    return true;
}

bool json_archive::value(const std::string& name, datafilter& filter) {
    if (inout_) {
        if (!filter.get_dirty()) return true;
        json_builder_set_member_name(builder_, name.c_str());
        json_builder_begin_object(builder_);
        auto write_list = [this](const char* member, const datafilter::token_map& tokens) {
            if (tokens.empty()) return;
            json_builder_set_member_name(builder_, member);
            json_builder_begin_array(builder_);
            const int n = static_cast<int>(tokens.size());
            for (int k = 0; k < n; ++k) {
                auto it = tokens.find(k);
                if (it != tokens.end()) write_token(it->second);
            }
            json_builder_end_array(builder_);
        };
        write_list("where", filter.where);
        write_list("orderby", filter.orderby);
        json_builder_end_object(builder_);
        return true;
    }

    member_scope member(reader_, name);
    if (!member.entered()) return false;
    for (const auto& key : list_members()) {
        member_scope part(reader_, key);
        if (!part.entered()) continue;
        const bool where = key == "where";
        if (!where && key != "orderby") {
            const bool has_elements = (json_reader_is_array(reader_) && json_reader_count_elements(reader_) > 0) ||
                                      (json_reader_is_object(reader_) && json_reader_count_members(reader_) > 0);
            if (has_elements) wrong_filter(line_filter_member);
            continue;
        }
        if (!json_reader_is_array(reader_)) continue;
        const int n = json_reader_count_elements(reader_);
        for (int i = 0; i < n; ++i) {
            element_scope element(reader_, i);
            if (!element.entered()) continue;
            filter_token token = read_token();
            if (where) filter.add_where(i, std::move(token));
            else filter.add_orderby(i, std::move(token));
        }
    }
    return true;
}

bool json_archive::array(numbered_log& log) {
    if (inout_) {
        for (const auto& [key, record] : log) {
            json_builder_set_member_name(builder_, std::to_string(key).c_str());
            json_builder_begin_object(builder_);
            write_entries(record, true, false);
            json_builder_end_object(builder_);
        }
        return true;
    }
    for (const auto& name : list_members()) {
        member_scope member(reader_, name);
        if (!member.entered() || !json_reader_is_object(reader_)) continue;
        record_map record = read_flat_object_here();
        if (!record.empty()) log.try_emplace(log_key(name.c_str()), std::move(record));
    }
    return true;
}

void json_archive::write_token(const filter_token& token) {
    json_builder_begin_object(builder_);
    if (token.index >= 0) in_value("index", static_cast<long>(token.index));
    if (token.next >= 0) in_value("next", static_cast<long>(token.next));
    if (token.relation >= e_rel_equal && token.relation <= e_rel_like) {
        json_builder_set_member_name(builder_, "relation");
        json_builder_add_string_value(builder_, relation_texts[token.relation - e_rel_equal]);
    }
    if (token.condition == e_cond_and || token.condition == e_cond_or) {
        json_builder_set_member_name(builder_, "condition");
        json_builder_add_string_value(builder_, token.condition == e_cond_and ? "and" : "or");
    }
    if (!token.field.empty()) {
        json_builder_set_member_name(builder_, "field");
        json_builder_add_string_value(builder_, token.field.c_str());
    }
    json_builder_set_member_name(builder_, "value");
    auto add_scalar = [this](const filter_scalar& v) {
        if (const auto* s = std::get_if<std::string>(&v)) json_builder_add_string_value(builder_, s->c_str());
        else if (const auto* n = std::get_if<long>(&v)) json_builder_add_int_value(builder_, *n);
        else json_builder_add_boolean_value(builder_, std::get<bool>(v));
    };
    if (const auto* list = std::get_if<filter_list>(&token.value)) {
        json_builder_begin_array(builder_);
        for (const auto& element : *list) add_scalar(element);
        json_builder_end_array(builder_);
    } else {
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, filter_list>) add_scalar(filter_scalar(v));
            },
            token.value);
    }
    json_builder_end_object(builder_);
}

// ---- reading

JsonNode* json_archive::current_value_node() {
    // Only value nodes are asked for, so the reader never enters its error state here.
    if (reader_ == nullptr || !json_reader_is_value(reader_)) return nullptr;
    return json_reader_get_value(reader_);
}

std::any json_archive::read_value() {
    JsonNode* node = current_value_node();
    switch (kind_of(node)) {
    case node_kind::boolean:
        return bool(json_node_get_boolean(node));
    case node_kind::integer:
        return static_cast<long>(json_node_get_int(node));
    case node_kind::string:
        return string_of(node);
    default:
        return {};
    }
}

record_map json_archive::read_flat_object_here() {
    record_map map;
    for (const auto& name : list_members()) {
        member_scope member(reader_, name);
        if (member.entered()) map[name] = read_value();
    }
    return map;
}

std::any json_archive::read_object() { return read_flat_object_here(); }

std::vector<std::string> json_archive::list_members() {
    std::vector<std::string> names;
    if (reader_ == nullptr || !json_reader_is_object(reader_)) return names;
    gchar** list = json_reader_list_members(reader_);
    if (list == nullptr) return names;
    for (gchar** p = list; *p != nullptr; ++p) names.emplace_back(*p);
    g_strfreev(list);
    return names;
}

any_list json_archive::read_list_here() {
    any_list list;
    if (!json_reader_is_array(reader_)) return list;
    const int n = json_reader_count_elements(reader_);
    list.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
        element_scope element(reader_, i);
        list.push_back(element.entered() ? read_value() : std::any());
    }
    return list;
}

records_array json_archive::read_records_here() {
    records_array records;
    if (!json_reader_is_array(reader_)) return records;
    const int n = json_reader_count_elements(reader_);
    for (int i = 0; i < n; ++i) {
        element_scope element(reader_, i);
        if (element.entered()) records.push_back(read_flat_object_here());
    }
    return records;
}

filter_token json_archive::read_token() {
    filter_token token;
    for (const auto& name : list_members()) {
        member_scope member(reader_, name);
        if (!member.entered()) continue;
        JsonNode* node = current_value_node();
        const node_kind kind = kind_of(node);
        if (name == "index" || name == "next") {
            (name == "index" ? token.index : token.next) = token_number(node);
        } else if (name == "relation") {
            if (kind != node_kind::string) wrong_filter(line_token_relation);
            const std::string text = string_of(node);
            int found = -1;
            for (int i = 0; i < 7; ++i)
                if (text == relation_texts[i]) found = i;
            if (found < 0) wrong_filter(line_token_relation);
            token.relation = static_cast<reloperator>(e_rel_equal + found);
        } else if (name == "condition") {
            const std::string text = kind == node_kind::string ? string_of(node) : std::string();
            if (text == "and") token.condition = e_cond_and;
            else if (text == "or") token.condition = e_cond_or;
            else wrong_filter(line_token_condition);
        } else if (name == "field") {
            if (kind != node_kind::string) wrong_filter(line_token_member);
            token.field = string_of(node);
        } else if (name == "value") {
            if (json_reader_is_array(reader_)) {
                filter_list list;
                const int n = json_reader_count_elements(reader_);
                for (int i = 0; i < n; ++i) {
                    element_scope element(reader_, i);
                    if (!element.entered()) continue;
                    JsonNode* item = current_value_node();
                    switch (kind_of(item)) {
                    case node_kind::boolean:
                        list.emplace_back(bool(json_node_get_boolean(item)));
                        break;
                    case node_kind::integer:
                        list.emplace_back(static_cast<long>(json_node_get_int(item)));
                        break;
                    case node_kind::string:
                        list.emplace_back(string_of(item));
                        break;
                    default:
                        break;
                    }
                }
                token.value = std::move(list);
            } else if (json_reader_is_object(reader_)) {
                wrong_filter(line_token_value);
            } else if (kind == node_kind::boolean) {
                token.value = bool(json_node_get_boolean(node));
            } else if (kind == node_kind::integer) {
                token.value = static_cast<long>(json_node_get_int(node));
            } else if (kind == node_kind::string) {
                token.value = string_of(node);
            }
        } else {
            wrong_filter(line_token_member);
        }
    }
    return token;
}

bool json_archive::out_value(const std::string& name, long& value) {
    member_scope member(reader_, name);
    JsonNode* node = member.entered() ? current_value_node() : nullptr;
    if (kind_of(node) != node_kind::integer) return false;
    value = static_cast<long>(json_node_get_int(node));
    return true;
}

bool json_archive::out_value(const std::string& name, int& value) {
    long wide = 0;
    if (!out_value(name, wide)) return false;
    value = static_cast<int>(wide);
    return true;
}

bool json_archive::out_value(const std::string& name, long long& value) {
    long wide = 0;
    if (!out_value(name, wide)) return false;
    value = wide;
    return true;
}

bool json_archive::out_value(const std::string& name, bool& value) {
    member_scope member(reader_, name);
    JsonNode* node = member.entered() ? current_value_node() : nullptr;
    if (kind_of(node) != node_kind::boolean) return false;
    value = json_node_get_boolean(node) != FALSE;
    return true;
}

bool json_archive::out_value(const std::string& name, std::string& value) {
    member_scope member(reader_, name);
    JsonNode* node = member.entered() ? current_value_node() : nullptr;
    if (kind_of(node) != node_kind::string) return false;
    value = string_of(node);
    return true;
}

bool json_archive::out_value(const std::string& name, uuid& value) {
    std::string text;
    if (!out_value(name, text)) return false;
    value.assign(text);
    return true;
}

bool json_archive::out_value(const std::string& name, bytes& value) {
    std::string text;
    if (!out_value(name, text)) return false;
    value = base64_decode(text);
    return true;
}

bool json_archive::out_value(const std::string& name, any_list& value) {
    member_scope member(reader_, name);
    if (!member.entered() || !json_reader_is_array(reader_)) return false;
    value = read_list_here();
    // An empty list is a list that was sent: "ids":[] is set, not absent.
    return true;
}

bool json_archive::out_value(const std::string& /*name*/, record_map& value) {
    for (const auto& key : list_members()) {
        member_scope member(reader_, key);
        if (!member.entered() || !json_reader_is_object(reader_) || json_reader_count_members(reader_) <= 0)
            continue;
        value[key] = read_flat_object_here();
    }
    return !value.empty();
}

bool json_archive::out_value(const std::string& name, records_array& value) {
    member_scope member(reader_, name);
    if (!member.entered() || !json_reader_is_array(reader_)) return false;
    value = read_records_here();
    return !value.empty();
}

// ---- output

std::string json_archive::get_bytes(bool pretty) {
    JsonNode* root = nullptr;
    bool owned = false;
    if (inout_) {
        root = json_builder_get_root(builder_);
        owned = true;
    } else {
        root = json_parser_get_root(parser_);
    }
    if (root == nullptr) return {};
    JsonGenerator* generator = json_generator_new();
    json_generator_set_pretty(generator, pretty ? TRUE : FALSE);
    json_generator_set_root(generator, root);
    gsize length = 0;
    gchar* text = json_generator_to_data(generator, &length);
    std::string out(text != nullptr ? text : "", text != nullptr ? length : 0);
    g_free(text);
    g_object_unref(generator);
    if (owned) json_node_unref(root);
    return out;
}

bytes json_archive::get_data() {
    std::string text = get_bytes(true);
    return bytes(text.begin(), text.end());
}

std::string json_archive::get_string() { return get_bytes(true); }

// ---- wrappers

void json_archive::begin() { json_builder_begin_object(builder_); }
void json_archive::end() { json_builder_end_object(builder_); }
void json_archive::begin_array() { json_builder_begin_array(builder_); }
void json_archive::end_array() { json_builder_end_array(builder_); }
void json_archive::set_member_name(const std::string& name) { json_builder_set_member_name(builder_, name.c_str()); }

// Every begin_read_object/begin_read is paired with its end call, whether it succeeded or not.
bool json_archive::begin_read_object(const std::string& name) {
    return reader_ != nullptr && json_reader_read_member(reader_, name.c_str()) != FALSE;
}
void json_archive::end_read_object() {
    if (reader_ != nullptr) json_reader_end_member(reader_);
}

bool json_archive::begin_read(int index) {
    // A negative index still enters the error state, so that end_read stays paired.
    return reader_ != nullptr && json_reader_read_element(reader_, index >= 0 ? static_cast<guint>(index) : G_MAXUINT) != FALSE;
}
void json_archive::end_read() {
    if (reader_ != nullptr) json_reader_end_element(reader_);
}

int json_archive::count() { return is_array() ? json_reader_count_elements(reader_) : 0; }
int json_archive::count_members() { return is_object() ? json_reader_count_members(reader_) : 0; }
bool json_archive::is_array() { return reader_ != nullptr && json_reader_is_array(reader_) != FALSE; }
bool json_archive::is_object() { return reader_ != nullptr && json_reader_is_object(reader_) != FALSE; }
void json_archive::builder_reset() { json_builder_reset(builder_); }

// ---- serializer

void json_serializer::load(const char* data, std::size_t size) {
    if (data == nullptr || size == 0)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_load_empty);
    gerror_guard error;
    switch (json_precheck(data, size)) {
    case json_precheck_result::ok:
        break;
    case json_precheck_result::too_deep:
        error.reset(g_error_new(JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE, "JSON nested deeper than %d levels",
                                static_cast<int>(json_max_depth)));
        qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load_parse);
    case json_precheck_result::bad_escape:
        error.reset(g_error_new(JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE,
                                "JSON string with a malformed \\u escape"));
        qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load_parse);
    }
    // A new document invalidates a reader over the old one.
    if (archive_.reader_ != nullptr) g_object_unref(std::exchange(archive_.reader_, nullptr));
    if (size > static_cast<std::size_t>(std::numeric_limits<gssize>::max()))
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_load_parse);
    if (!json_parser_load_from_data(archive_.parser_, data, static_cast<gssize>(size), error.out()))
        qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load_parse);
    JsonNode* root = json_parser_get_root(archive_.parser_);
    // Only white space: no document at all.
    if (root == nullptr)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_load_empty);
    archive_.reader_ = json_reader_new(root);
}

void json_serializer::load(const bytes& data) {
    load(reinterpret_cast<const char*>(data.data()), data.size());
}

void json_serializer::load(const std::string& text) { load(text.data(), text.size()); }

void json_serializer::save(const std::string& path) {
    const bytes data = archive_.get_data();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return;
    std::fwrite(data.data(), 1, data.size(), file.get());
}

}  // namespace qx
