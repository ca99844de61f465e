// Reads and writes records as JSON. One `serialize` field list serves both directions: the
// archive's mode decides whether `value` writes a member or reads it. Reading goes through
// JSON-GLib's parser and reader; writing puts the text down directly, escaped once, in the form
// JSON-GLib's builder and generator gave (compact, or pretty with two-space indents). Text that is
// not valid UTF-8 is never written: a record string or name that is not is refused with code 5.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libcommon/core/array_archive.h"
#include "libcommon/core/datafilter.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"

// JSON-GLib's reading types, without its headers.
struct _JsonParser;
typedef struct _JsonParser JsonParser;
struct _JsonReader;
typedef struct _JsonReader JsonReader;
struct _JsonNode;
typedef struct _JsonNode JsonNode;

namespace qx {

// Composite shapes of the message model; a value list (qx::any_list) is a JSON array of scalars.
using record_map = array_archive::map_type;            // JSON object: one record of a records array
using records_array = std::vector<record_map>;         // JSON array of objects
using numbered_log = std::map<long long, record_map>;  // JSON object keyed by decimal numbers

class json_archive {
public:
    // Write mode, with an empty document and no reader.
    json_archive();
    ~json_archive();
    json_archive(const json_archive&) = delete;
    json_archive& operator=(const json_archive&) = delete;

    bool get_inout() const { return inout_; }

    // ---- scalar members of the current object
    void in_value(const std::string& name, long value);
    void in_value(const std::string& name, int value) { in_value(name, static_cast<long>(value)); }
    void in_value(const std::string& name, long long value);
    void in_value(const std::string& name, bool value);
    // Written only when both the name and the text are non-empty.
    void in_value(const std::string& name, const std::string& value);
    void in_value(const std::string& name, const char* value) { in_value(name, std::string(value)); }
    void in_value(const std::string& name, const uuid& value);
    // Base64 text; nothing for no bytes.
    void in_value(const std::string& name, const bytes& value);
    // Nothing for an empty list.
    void in_value(const std::string& name, const any_list& value);
    void in_value(const std::string& name, const record_map& value);
    // The inner archive's closed document as the member's value.
    void in_value(const std::string& name, json_archive& inner);

    // Each reads only from its own JSON kind and returns whether it stored anything.
    bool out_value(const std::string& name, long& value);
    bool out_value(const std::string& name, int& value);
    bool out_value(const std::string& name, long long& value);
    bool out_value(const std::string& name, bool& value);
    bool out_value(const std::string& name, std::string& value);
    // Throws when the text is no uuid.
    bool out_value(const std::string& name, uuid& value);
    bool out_value(const std::string& name, bytes& value);
    // Replaces the list; true when it is non-empty afterwards.
    bool out_value(const std::string& name, any_list& value);
    // Each member of the current object that is an object with members, as a record map under its
    // name; `name` is not consulted.
    bool out_value(const std::string& name, record_map& value);
    bool out_value(const std::string& name, records_array& value);

    // A property is written only when set, and marked set only when its member was read.
    template <typename T>
    bool value(const std::string& name, property<T>& member) {
        if (inout_) {
            if (member.get_dirty()) in_value(name, member.get());
            return true;
        }
        T read{};
        if (!out_value(name, read)) return false;
        member.set(std::move(read));
        return true;
    }

    // A plain member: always written, kept as it was when not read.
    template <typename T>
    bool value(const std::string& name, T& member) {
        if (inout_) {
            in_value(name, static_cast<const T&>(member));
            return true;
        }
        return out_value(name, member);
    }

    // The records array of a data part; records read are appended to the list.
    bool value(const std::string& name, records_array& records);
    // The "filter" member: written only when the filter is set; where/orderby tokens read in.
    bool value(const std::string& name, datafilter& filter);

    // The numbered log in the current object.
    bool array(numbered_log& log);

    // ---- dynamic values
    // Appends one array element by the held type; false (nothing appended) for others.
    bool write_value(const std::any& element);
    // The current node: bool, long or std::string; empty for anything else.
    std::any read_value();
    // The current object's members, each by read_value, as a record_map in a std::any.
    std::any read_object();
    // Member names of the current object in document order; empty for a non-object.
    std::vector<std::string> list_members();

    void write_token(const filter_token& token);
    // Throws code 21 for a malformed token.
    filter_token read_token();

    // ---- output
    // The document (the written one in write mode, the parsed one in read mode) as JSON text;
    // empty while no written document is closed.
    std::string get_bytes(bool pretty);
    bytes get_data();
    std::string get_string();

    // ---- building and reading steps. A step the document does not allow where it stands (a value
    // in an object without a member name, an end of the other kind, a second name, anything after
    // the outermost container closed) is ignored, as JSON-GLib's builder ignored it.
    void begin();
    void end();
    void begin_array();
    void end_array();
    void set_member_name(const std::string& name);
    bool begin_read_object(const std::string& name);
    void end_read_object();
    bool begin_read(int index);
    void end_read();
    int count();
    int count_members();
    bool is_array();
    bool is_object();
    // Drops the document written so far.
    void builder_reset();

    // true: writing; false: reading through the reader. Readers set it false after loading.
    bool inout_ = true;

private:
    friend class json_serializer;

    // A container open in the document being written.
    enum class open_kind : unsigned char { object, member, array };  // member: object awaiting a named value
    struct open_container {
        open_kind kind;
        bool empty;
    };

    // Appends one value through put where the document takes a value; false where it takes none.
    template <typename Put>
    bool put_value(Put put);
    void begin_container(bool array);
    void end_container(bool array);
    void add_text(const char* text);
    void add_number(long long value);
    void add_boolean(bool value);

    // The parser and the reader are owned here; the serializer loads into them.
    JsonParser* parser_ = nullptr;
    JsonReader* reader_ = nullptr;
    // The writer: the document in progress as compact text, the closed one, the open containers.
    std::string text_;
    std::string root_;
    bool closed_ = false;  // root_ holds a document; the builder then took nothing more
    std::vector<open_container> open_;

    // Scope of one entered member or element: left again on every path.
    class member_scope;
    class element_scope;

    JsonNode* current_value_node();
    void write_entries(const record_map& map, bool nested_maps, bool nested_records);
    void write_records(const std::string& name, const records_array& records);
    void write_entry(const std::string& key, const std::any& value, bool nested_maps, bool nested_records);
    any_list read_list_here();
    records_array read_records_here();
    record_map read_flat_object_here();
};

class json_serializer {
public:
    // Parses the text; throws code 1 for an empty text or one that JSON-GLib rejects.
    void load(const bytes& data);
    void load(const std::string& text);
    void load(const char* data, std::size_t size);
    // Writes get_data() to the file, created or truncated; a file that cannot be opened is skipped.
    void save(const std::string& path);

    json_archive archive_;
    std::string object_;
};

}  // namespace qx
