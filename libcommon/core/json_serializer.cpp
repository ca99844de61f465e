// The JSON archive: reading over JSON-GLib's parser and reader, writing as text put down directly.
#include "libcommon/core/json_serializer.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Length of the UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF); 0 when there is none.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto tail = [&](std::size_t n) { return static_cast<std::size_t>(end - p) >= n; };
    const auto cont = [](unsigned char b) { return (b & 0xc0) == 0x80; };
    if (c >= 0xc2 && c <= 0xdf) return tail(2) && cont(p[1]) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!tail(3) || !cont(p[1]) || !cont(p[2])) return 0;
        if (c == 0xe0 && p[1] < 0xa0) return 0;  // overlong
        if (c == 0xed && p[1] > 0x9f) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!tail(4) || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (c == 0xf0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xf4 && p[1] > 0x8f) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

bool is_utf8(std::string_view text) {
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// The parser's message quotes a string of the body with its escapes decoded, cut by bytes: it is
// rebuilt as one line of valid UTF-8, fit for a reply and the log. A sequence cut short is dropped
// (the text parsed is UTF-8, so only the cut leaves one); control bytes become \xNN.
void clean_parse_message(GError* error) {
    if (error == nullptr || error->message == nullptr) return;
    static constexpr char digits[] = "0123456789abcdef";
    const std::string_view text(error->message);
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    std::string out;
    out.reserve(text.size());
    while (p < end) {
        if (*p >= 0x80) {
            const std::size_t n = utf8_length(p, end);
            if (n != 0) out.append(reinterpret_cast<const char*>(p), n);
            p += n != 0 ? n : 1;
            continue;
        }
        if (*p < 0x20 || *p == 0x7f) {
            out += "\\x";
            out += digits[*p >> 4];
            out += digits[*p & 0xf];
        } else {
            out += static_cast<char>(*p);
        }
        ++p;
    }
    g_free(error->message);
    error->message = g_strdup(out.c_str());
}

// The parser's message up to where it starts quoting the text it read: a string, a bare word or a
// character of the body may be part of a key.
std::string without_quoted_input(const std::string& message) {
    std::size_t cut = message.find_first_of("\"'`");
    for (const char* mark : {"\xE2\x80\x9C", "\xE2\x80\x98"}) cut = std::min(cut, message.find(mark));
    if (cut == std::string::npos) return message;
    return message.substr(0, cut) + "\xE2\x80\xA6";
}

// Refuses (code 5) a text that is not valid UTF-8.
void check_utf8(std::string_view text) {
    if (!is_utf8(text)) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
}

// Appends text quoted and escaped as JSON-GLib's generator did: quote and backslash escaped, the
// control characters as \b \f \n \r \t or \u00xx (0x7f too), everything else as it is. One
// difference: 0x1f, which that generator let through raw, is escaped too. Refuses (code 5, out
// unchanged) a text that is not valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t mark = out.size();
    out += '"';
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && *p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            out += '\\';
            switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\b': out += 'b'; break;
            case '\f': out += 'f'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case '\t': out += 't'; break;
            default:
                out += "u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            }
            ++p;
            continue;
        }
        const std::size_t n = utf8_length(p, end);
        if (n == 0) {
            out.resize(mark);
            qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
        }
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    out += '"';
}

// A C text's view: what JSON-GLib saw of a std::string is the part before its first NUL.
std::string_view c_text(const std::string& text) { return std::string_view(text.c_str()); }

// The compact document in the generator's pretty form: members and elements one a line, indented
// two spaces a level, " : " after a name; an empty object keeps its level's indent inside the
// braces, an empty array is "[]".
constexpr auto byte_table(std::string_view members) {
    std::array<bool, 256> table{};
    for (char c : members) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr auto structural = byte_table("\"{}[],:");
constexpr auto quote_or_escape = byte_table("\"\\");

template <typename Out>
void append_pretty(Out& out, std::string_view in) {
    // Written through a pointer into room made ahead; a token needs at most 2 + 2 * level bytes.
    const std::size_t start = out.size();
    std::size_t room = in.size() * 2 + 64;
    out.resize(start + room);
    auto* w = reinterpret_cast<char*>(out.data()) + start;
    char* limit = w + room;
    std::size_t level = 0;
    const auto reserve = [&](std::size_t n) {
        if (static_cast<std::size_t>(limit - w) >= n) return;
        const std::size_t used = static_cast<std::size_t>(w - reinterpret_cast<char*>(out.data()));
        room = std::max(room * 2, used + n);
        out.resize(room);
        w = reinterpret_cast<char*>(out.data()) + used;
        limit = reinterpret_cast<char*>(out.data()) + out.size();
    };
    const auto indent = [&](std::size_t n) {
        std::memset(w, ' ', 2 * n);
        w += 2 * n;
    };
    const char* p = in.data();
    const char* const end = p + in.size();
    while (p < end) {
        const char c = *p;
        switch (c) {
        case '"': {
            const char* q = p + 1;
            for (;;) {
                while (!quote_or_escape[static_cast<unsigned char>(*q)]) ++q;
                if (*q == '"') break;
                q += 2;
            }
            const auto n = static_cast<std::size_t>(q + 1 - p);
            reserve(n);
            std::memcpy(w, p, n);
            w += n;
            p = q + 1;
            continue;
        }
        case '{':
        case '[':
            reserve(4 + 2 * level);
            *w++ = c;
            if (p + 1 < end && (p[1] == '}' || p[1] == ']')) {
                if (c == '{') indent(level);
                *w++ = p[1];
                p += 2;
                continue;
            }
            *w++ = '\n';
            indent(++level);
            break;
        case '}':
        case ']':
            reserve(2 + 2 * level);
            *w++ = '\n';
            indent(--level);
            *w++ = c;
            break;
        case ',':
            reserve(2 + 2 * level);
            *w++ = ',';
            *w++ = '\n';
            indent(level);
            break;
        case ':':
            reserve(3);
            *w++ = ' ';
            *w++ = ':';
            *w++ = ' ';
            break;
        default: {
            // A number or a literal: up to the next structural character.
            const char* q = p + 1;
            while (q < end && !structural[static_cast<unsigned char>(*q)]) ++q;
            const auto n = static_cast<std::size_t>(q - p);
            reserve(n);
            std::memcpy(w, p, n);
            w += n;
            p = q;
            continue;
        }
        }
        ++p;
    }
    out.resize(static_cast<std::size_t>(w - reinterpret_cast<char*>(out.data())));
}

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
    // The largest magnitude each sign holds: LLONG_MAX, or LLONG_MAX + 1 below zero.
    const unsigned long long bound =
        static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
    for (; *name >= '0' && *name <= '9'; ++name) {
        const unsigned digit = static_cast<unsigned>(*name - '0');
        // Checked before the step, which could otherwise wrap past 2^64 back below the bound.
        if (magnitude > (bound - digit) / 10) {
            magnitude = bound;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<long long>(magnitude);
    return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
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

json_archive::json_archive() : parser_(json_parser_new()) {}

json_archive::~json_archive() {
    if (reader_ != nullptr) g_object_unref(reader_);
    if (parser_ != nullptr) g_object_unref(parser_);
}

// ---- the writer's steps

template <typename Put>
bool json_archive::put_value(Put put) {
    if (open_.empty()) return false;
    open_container& top = open_.back();
    if (top.kind == open_kind::object) return false;
    const std::size_t mark = text_.size();
    if (top.kind == open_kind::array && !top.empty) text_ += ',';
    try {
        put();
    } catch (...) {
        text_.resize(mark);
        throw;
    }
    if (top.kind == open_kind::array)
        top.empty = false;
    else
        top.kind = open_kind::object;
    return true;
}

void json_archive::begin_container(bool array) {
    if (closed_) return;
    if (open_.empty()) {
        text_.clear();
    } else {
        open_container& top = open_.back();
        if (top.kind == open_kind::object) return;
        if (top.kind == open_kind::array) {
            if (!top.empty) text_ += ',';
            top.empty = false;
        } else {
            top.kind = open_kind::object;
        }
    }
    text_ += array ? '[' : '{';
    open_.push_back({array ? open_kind::array : open_kind::object, true});
}

void json_archive::end_container(bool array) {
    if (open_.empty() || open_.back().kind != (array ? open_kind::array : open_kind::object)) return;
    text_ += array ? ']' : '}';
    open_.pop_back();
    if (open_.empty()) {
        root_.swap(text_);
        text_.clear();
        closed_ = true;
    }
}

void json_archive::add_text(const char* text) {
    put_value([&] { append_quoted(text_, text != nullptr ? std::string_view(text) : std::string_view()); });
}

void json_archive::add_number(long long value) {
    put_value([&] {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, result.ptr);
    });
}

void json_archive::add_boolean(bool value) {
    put_value([&] { text_ += value ? "true" : "false"; });
}

void json_archive::begin() { begin_container(false); }
void json_archive::end() { end_container(false); }
void json_archive::begin_array() { begin_container(true); }
void json_archive::end_array() { end_container(true); }

void json_archive::set_member_name(const std::string& name) {
    if (open_.empty() || open_.back().kind != open_kind::object) return;
    open_container& top = open_.back();
    const std::size_t mark = text_.size();
    if (!top.empty) text_ += ',';
    try {
        append_quoted(text_, c_text(name));
    } catch (...) {
        text_.resize(mark);
        throw;
    }
    text_ += ':';
    top.empty = false;
    top.kind = open_kind::member;
}

void json_archive::builder_reset() {
    open_.clear();
    text_.clear();
    root_.clear();
    closed_ = false;
}

// ---- writing

void json_archive::in_value(const std::string& name, long value) {
    set_member_name(name);
    add_number(value);
}

void json_archive::in_value(const std::string& name, long long value) {
    set_member_name(name);
    add_number(value);
}

void json_archive::in_value(const std::string& name, bool value) {
    set_member_name(name);
    add_boolean(value);
}

void json_archive::in_value(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    // Checked before the name goes down, so a refused text leaves no name without a value.
    const std::string_view text = c_text(value);
    check_utf8(text);
    set_member_name(name);
    put_value([&] { append_quoted(text_, text); });
}

void json_archive::in_value(const std::string& name, const uuid& value) {
    set_member_name(name);
    add_text(value.to_string().c_str());
}

void json_archive::in_value(const std::string& name, const bytes& value) {
    if (value.empty()) return;
    set_member_name(name);
    add_text(base64_encode(value).c_str());
}

void json_archive::in_value(const std::string& name, const any_list& value) {
    if (value.empty()) return;
    set_member_name(name);
    begin_array();
    for (const auto& element : value) write_value(element);
    end_array();
}

void json_archive::in_value(const std::string& name, const record_map& value) {
    set_member_name(name);
    begin();
    write_entries(value, false, false);
    end();
}

void json_archive::in_value(const std::string& name, json_archive& inner) {
    if (!inner.closed_) return;
    set_member_name(name);
    put_value([&] { text_ += inner.root_; });
}

void json_archive::write_entry(const std::string& key, const std::any& value, bool nested_maps,
                               bool nested_records) {
    const auto& type = value.type();
    // The names of one program's type records are unique: a pointer test first spares the string
    // comparisons of the chain below for the usual types.
    const char* name = type.name();
    if (name == typeid(std::string).name()) return in_value(key, *std::any_cast<std::string>(&value));
    if (name == typeid(long).name()) return in_value(key, *std::any_cast<long>(&value));
    if (name == typeid(long long).name()) return in_value(key, *std::any_cast<long long>(&value));
    if (name == typeid(bool).name()) return in_value(key, *std::any_cast<bool>(&value));
    if (type == typeid(long)) {
        in_value(key, std::any_cast<long>(value));
    } else if (type == typeid(long long)) {
        in_value(key, std::any_cast<long long>(value));
    } else if (type == typeid(std::string)) {
        in_value(key, std::any_cast<const std::string&>(value));
    } else if (type == typeid(bool)) {
        in_value(key, std::any_cast<bool>(value));
    } else if (type == typeid(any_list)) {
        in_value(key, std::any_cast<const any_list&>(value));
    } else if (type == typeid(uuid)) {
        in_value(key, std::any_cast<const uuid&>(value));
    } else if (nested_maps && type == typeid(record_map)) {
        in_value(key, std::any_cast<const record_map&>(value));
    } else if (nested_records && type == typeid(records_array)) {
        write_records(key, std::any_cast<const records_array&>(value));
    } else {
        set_member_name(key);
        add_text(no_support_type);
    }
}

void json_archive::write_entries(const record_map& map, bool nested_maps, bool nested_records) {
    for (const auto& [key, value] : map) write_entry(key, value, nested_maps, nested_records);
}

void json_archive::write_records(const std::string& name, const records_array& records) {
    if (records.empty()) return;
    set_member_name(name);
    begin_array();
    for (const auto& record : records) {
        begin();
        write_entries(record, true, true);
        end();
    }
    end_array();
}

bool json_archive::write_value(const std::any& element) {
    const auto& type = element.type();
    if (type == typeid(int)) add_number(std::any_cast<int>(element));
    else if (type == typeid(long)) add_number(std::any_cast<long>(element));
    else if (type == typeid(long long)) add_number(std::any_cast<long long>(element));
    else if (type == typeid(std::string)) add_text(std::any_cast<const std::string&>(element).c_str());
    else if (type == typeid(const char*)) add_text(std::any_cast<const char*>(element));
    else if (type == typeid(char*)) add_text(std::any_cast<char*>(element));
    else if (type == typeid(bool)) add_boolean(std::any_cast<bool>(element));
    else if (type == typeid(uuid)) add_text(std::any_cast<const uuid&>(element).to_string().c_str());
    else return false;
    return true;
}

bool json_archive::value(const std::string& name, records_array& records) {
    if (inout_) {
        write_records(name, records);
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
        set_member_name(name);
        begin();
        auto write_list = [this](const char* member, const datafilter::token_map& tokens) {
            if (tokens.empty()) return;
            set_member_name(member);
            begin_array();
            const int n = static_cast<int>(tokens.size());
            for (int k = 0; k < n; ++k) {
                auto it = tokens.find(k);
                if (it != tokens.end()) write_token(it->second);
            }
            end_array();
        };
        write_list("where", filter.where);
        write_list("orderby", filter.orderby);
        end();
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
            set_member_name(std::to_string(key));
            begin();
            write_entries(record, true, false);
            end();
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
    begin();
    if (token.index >= 0) in_value("index", static_cast<long>(token.index));
    if (token.next >= 0) in_value("next", static_cast<long>(token.next));
    if (token.relation >= e_rel_equal && token.relation <= e_rel_like) {
        set_member_name("relation");
        add_text(relation_texts[token.relation - e_rel_equal]);
    }
    if (token.condition == e_cond_and || token.condition == e_cond_or) {
        set_member_name("condition");
        add_text(token.condition == e_cond_and ? "and" : "or");
    }
    if (!token.field.empty()) {
        set_member_name("field");
        add_text(token.field.c_str());
    }
    set_member_name("value");
    auto add_scalar = [this](const filter_scalar& v) {
        if (const auto* s = std::get_if<std::string>(&v)) add_text(s->c_str());
        else if (const auto* n = std::get_if<long>(&v)) add_number(*n);
        else add_boolean(std::get<bool>(v));
    };
    if (const auto* list = std::get_if<filter_list>(&token.value)) {
        begin_array();
        for (const auto& element : *list) add_scalar(element);
        end_array();
    } else {
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, filter_list>) add_scalar(filter_scalar(v));
            },
            token.value);
    }
    end();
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
            // Only a text that can be written back out again is taken.
            if (!is_utf8(token.field)) wrong_filter(line_token_member);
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
                        if (!is_utf8(std::get<std::string>(list.back()))) wrong_filter(line_token_value);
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
                std::string text = string_of(node);
                if (!is_utf8(text)) wrong_filter(line_token_value);
                token.value = std::move(text);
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
    if (inout_) {
        if (!closed_) return {};
        if (!pretty) return root_;
        std::string out;
        out.reserve(2 * root_.size());
        append_pretty(out, root_);
        return out;
    }
    JsonNode* root = json_parser_get_root(parser_);
    if (root == nullptr) return {};
    JsonGenerator* generator = json_generator_new();
    json_generator_set_pretty(generator, pretty ? TRUE : FALSE);
    json_generator_set_root(generator, root);
    gsize length = 0;
    gchar* text = json_generator_to_data(generator, &length);
    std::string out(text != nullptr ? text : "", text != nullptr ? length : 0);
    g_free(text);
    g_object_unref(generator);
    return out;
}

bytes json_archive::get_data() {
    if (!inout_) {
        std::string text = get_bytes(true);
        return bytes(text.begin(), text.end());
    }
    bytes out;
    if (!closed_) return out;
    out.reserve(2 * root_.size());
    append_pretty(out, root_);
    return out;
}

std::string json_archive::get_string() { return get_bytes(true); }

// ---- reading steps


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
    case json_precheck_result::octal_escape:
        error.reset(g_error_new(JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE, "JSON string with an octal escape"));
        qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load_parse);
    case json_precheck_result::too_wide:
        error.reset(g_error_new(JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE, "JSON objects with too many members"));
        qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load_parse);
    }
    // A new document invalidates a reader over the old one.
    if (archive_.reader_ != nullptr) g_object_unref(std::exchange(archive_.reader_, nullptr));
    if (size > static_cast<std::size_t>(std::numeric_limits<gssize>::max()))
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_load_parse);
    if (!json_parser_load_from_data(archive_.parser_, data, static_cast<gssize>(size), error.out())) {
        clean_parse_message(error.get());
        const std::string said = error.get()->message;
        try {
            qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load_parse);
        } catch (qxls_exception& e) {
            // The reply quotes the sender's own text back; the logs keep none of a body.
            std::string text = e.what();
            if (const auto at = text.find(said); at != std::string::npos)
                text.replace(at, said.size(), without_quoted_input(said));
            e.set_log_text(std::move(text));
            throw;
        }
    }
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
