// JSON configuration file, JSONPath sections and the overlay of sections onto their defaults.
#include "libcommon/core/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "libcommon/core/json_depth.h"
#include "libcommon/core/qxls_exception.h"

namespace qx {

namespace {

// Throw-site lines of the configuration errors.
constexpr int line_load = 42;
constexpr int line_get_value = 90;
constexpr int line_values_named = 121;
constexpr int line_values = 179;
constexpr int line_get_member = 243;

// A scalar node as the unit holds it: bool, int (low 32 bits) or text; empty for anything else.
std::any scalar_of(JsonNode* node) {
    if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node)) return {};
    GType type = json_node_get_value_type(node);
    if (type == G_TYPE_BOOLEAN) return bool(json_node_get_boolean(node));
    if (type == G_TYPE_INT64 || type == G_TYPE_INT)
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(json_node_get_int(node))));
    if (type == G_TYPE_STRING) {
        const char* text = json_node_get_string(node);
        return std::string(text != nullptr ? text : "");
    }
    return {};
}

void overlay(JsonObject* source, app_config_unit& unit) {
    for (auto& [key, value] : unit) {
        JsonNode* node = json_object_get_member(source, key.c_str());
        std::any found = scalar_of(node);
        if (found.has_value()) value = std::move(found);
    }
}

[[noreturn]] void fail_text(const std::string& message) {
    gerror_guard error(g_error_new(JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE, "%s", message.c_str()));
    qxls_exception::throw_exception(error.get(), false, QX_FILE, line_load);
}

[[noreturn]] void fail_load(const std::string& path, const char* why) { fail_text(path + ": " + why); }

// The whole file, read once; never blocks on a FIFO or a device, never reads beyond the limit.
std::string read_config_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fail_load(path, g_strerror(errno));
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail_load(path, g_strerror(errno));
    if (!S_ISREG(st.st_mode)) fail_load(path, "not a regular file");
    const std::string too_large = "larger than " + std::to_string(app_config::max_file_size) + " bytes";
    if (static_cast<std::uintmax_t>(st.st_size) > app_config::max_file_size) fail_load(path, too_large.c_str());
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_load(path, g_strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (text.size() > app_config::max_file_size) fail_load(path, too_large.c_str());
    }
    return text;
}

template <typename T>
constexpr const char* kind_name() {
    if constexpr (std::is_same_v<T, int>) return "a number";
    else if constexpr (std::is_same_v<T, bool>) return "true or false";
    else return "a text";
}

const char* kind_of(const std::any& value) {
    if (value.type() == typeid(int)) return kind_name<int>();
    if (value.type() == typeid(bool)) return kind_name<bool>();
    if (value.type() == typeid(std::string)) return kind_name<std::string>();
    return "empty";
}

}  // namespace

template <typename T>
const T& config_value(const app_config_unit& unit, std::string_view section, const std::string& key) {
    const auto it = unit.find(key);
    if (it == unit.end())
        throw qxls_exception(qxls_exception::converter(e_internal, format::format_v("The key \"%s\" is missing from the configuration section \"%s\"",
                                                                                 key, std::string(section))),
                             exception_codes::db_field);
    const T* value = std::any_cast<T>(&it->second);
    if (value == nullptr)
        throw qxls_exception(
            qxls_exception::converter(e_internal, format::format_v("The key \"%s\" of the configuration section \"%s\" must be %s, not %s",
                                                                   key, std::string(section), kind_name<T>(), kind_of(it->second))),
            exception_codes::invalid_argument);
    return *value;
}

template const int& config_value<int>(const app_config_unit&, std::string_view, const std::string&);
template const bool& config_value<bool>(const app_config_unit&, std::string_view, const std::string&);
template const std::string& config_value<std::string>(const app_config_unit&, std::string_view, const std::string&);

// ---- member

app_config::member::member(JsonNode* node) : member_(node != nullptr ? json_node_ref(node) : nullptr) {}

app_config::member::~member() {
    if (member_ != nullptr) json_node_unref(member_);
}

app_config::member::member(member&& other) noexcept
    : member_(std::exchange(other.member_, nullptr)), lastError_(std::move(other.lastError_)) {}

app_config::member& app_config::member::operator=(member&& other) noexcept {
    if (this != &other) {
        if (member_ != nullptr) json_node_unref(member_);
        member_ = std::exchange(other.member_, nullptr);
        lastError_ = std::move(other.lastError_);
    }
    return *this;
}

std::any app_config::member::get_value() const {
    if (member_ == nullptr)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_get_value);
    return scalar_of(member_);
}

// ---- object

app_config::object::object(JsonNode* parent)
    : objects_(parent != nullptr && JSON_NODE_HOLDS_ARRAY(parent) ? json_node_get_array(parent) : nullptr),
      parent_(parent) {}

app_config::object::~object() {
    if (parent_ != nullptr) json_node_unref(parent_);
}

app_config::object::object(object&& other) noexcept
    : objects_(std::exchange(other.objects_, nullptr)), parent_(std::exchange(other.parent_, nullptr)) {}

app_config::object& app_config::object::operator=(object&& other) noexcept {
    if (this != &other) {
        if (parent_ != nullptr) json_node_unref(parent_);
        objects_ = std::exchange(other.objects_, nullptr);
        parent_ = std::exchange(other.parent_, nullptr);
    }
    return *this;
}

JsonObject* app_config::object::first_object() const {
    if (objects_ == nullptr || json_array_get_length(objects_) == 0) return nullptr;
    JsonNode* first = json_array_get_element(objects_, 0);
    return first != nullptr && JSON_NODE_HOLDS_OBJECT(first) ? json_node_get_object(first) : nullptr;
}

bool app_config::object::get_values_member(app_config_unit& unit) const {
    if (objects_ == nullptr)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_values);
    if (json_array_get_length(objects_) == 0) return false;
    if (JsonObject* source = first_object()) overlay(source, unit);
    return true;
}

bool app_config::object::get_values_member(const std::string& name, app_config_unit& unit) const {
    if (objects_ == nullptr)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_values_named);
    if (json_array_get_length(objects_) == 0) return false;
    JsonObject* source = first_object();
    if (source == nullptr) return true;
    JsonNode* section = json_object_get_member(source, name.c_str());
    if (section == nullptr) return false;
    if (JSON_NODE_HOLDS_OBJECT(section)) overlay(json_node_get_object(section), unit);
    return true;
}

app_config::member app_config::object::operator[](const std::string& name) const {
    JsonObject* source = first_object();
    if (source == nullptr) return member();
    return member(json_object_get_member(source, name.c_str()));
}

bool app_config::object::get_member(const std::string& name, app_config_type& /*value*/) const {
    if (objects_ == nullptr)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, false, QX_FILE, line_get_member);
    JsonObject* source = first_object();
    return source != nullptr && json_object_has_member(source, name.c_str());
}

// ---- app_config

app_config::~app_config() {
    if (reader_ != nullptr) g_object_unref(reader_);
    if (parser_ != nullptr) g_object_unref(parser_);
}

void app_config::load(const std::string& path) {
    if (reader_ != nullptr) g_object_unref(std::exchange(reader_, nullptr));
    if (parser_ != nullptr) g_object_unref(std::exchange(parser_, nullptr));

    const std::string text = read_config_file(path);
    const json_precheck_result check = json_precheck(text.data(), text.size());
    if (check == json_precheck_result::too_deep) fail_load(path, "JSON nested too deep");
    if (check == json_precheck_result::bad_escape) fail_load(path, "JSON string with a malformed \\u escape");
    // Not JSON; the check stops there, so what follows is not counted.
    if (check == json_precheck_result::octal_escape) fail_load(path, "JSON string with an octal escape");
    if (check == json_precheck_result::too_wide) fail_load(path, "JSON objects with too many members");

    parser_ = json_parser_new();
    gerror_guard error;
    if (!json_parser_load_from_data(parser_, text.data(), static_cast<gssize>(text.size()), error.out())) {
        // JSON-GLib names the text "<data>"; the operator wants the file.
        std::string message = error.get() != nullptr ? error.get()->message : "parse error";
        if (message.rfind("<data>", 0) == 0) message.replace(0, 6, path);
        else message = path + ": " + message;
        fail_text(message);
    }
    JsonNode* root = json_parser_get_root(parser_);
    if (root == nullptr) fail_load(path, "empty document");
    reader_ = json_reader_new(root);
}

app_config::object app_config::get_path(const std::string& expression) {
    JsonNode* root = parser_ != nullptr ? json_parser_get_root(parser_) : nullptr;
    if (root == nullptr) return object();
    JsonNode* matches = json_path_query(expression.c_str(), root, lastError_.out());
    return object(matches);
}

std::string app_config::get_data() const {
    JsonNode* root = parser_ != nullptr ? json_parser_get_root(parser_) : nullptr;
    if (root == nullptr) return {};
    JsonGenerator* generator = json_generator_new();
    json_generator_set_pretty(generator, TRUE);
    json_generator_set_root(generator, root);
    gchar* text = json_generator_to_data(generator, nullptr);
    std::string out(text != nullptr ? text : "");
    g_free(text);
    g_object_unref(generator);
    return out;
}

}  // namespace qx
