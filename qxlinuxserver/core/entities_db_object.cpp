#include "qxlinuxserver/core/entities_db_object.h"

#include "libcommon/core/qxls_exception.h"

namespace qx::storage_row {

namespace {

template <typename T>
constexpr bool is_column_type = std::is_same_v<T, int> || std::is_same_v<T, long> || std::is_same_v<T, long long> ||
                                std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                                std::is_same_v<T, bytes> || std::is_same_v<T, uuid>;

}  // namespace

const row_arhive::defaults_type& row_arhive::no_defaults() {
    static const defaults_type empty;
    return empty;
}

row_arhive::row_arhive(columns_type& row, bool inout, const defaults_type& defaults)
    : inout_(inout), row_(row), defaults_(&defaults) {}

template <typename T>
void row_arhive::load(const std::string& name, property<T>& prop) {
    if (row_.empty()) return;
    // The index operator is intended: after a load the row has an entry for every field asked for.
    const columns_value& column = row_[name];
    if constexpr (is_column_type<T>) {
        if (const T* held = std::get_if<T>(&column)) {
            prop.set(*held);
            return;
        }
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (const uuid* held = std::get_if<uuid>(&column)) prop.set(held->to_string());
    }
}

template <typename T>
void row_arhive::store(const std::string& name, const property<T>& prop) {
    auto known = defaults_->find(name);
    if (known == defaults_->end()) {
        // Records carry a "type" field that is no column.
        if (name == "type") return;
        qxls_exception::throw_exception(e_database, exception_codes::db_field, true, QX_FILE, __LINE__, name);
    }
    if (row_.find(name) != row_.end()) return;  // never overwrites
    const columns_value& fallback = known->second;
    if constexpr (is_column_type<T>) {
        if (const T* typed = std::get_if<T>(&fallback)) {
            row_.emplace(name, columns_value(std::in_place_type<T>, prop.get_dirty() ? prop.get() : *typed));
            return;
        }
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (const uuid* typed = std::get_if<uuid>(&fallback))
            row_.emplace(name, columns_value(std::in_place_type<uuid>, prop.get_dirty() ? uuid(prop.get()) : *typed));
    }
}

void row_arhive::value(const std::string& name, property<long>& prop) { inout_ ? store(name, prop) : load(name, prop); }
void row_arhive::value(const std::string& name, property<long long>& prop) {
    inout_ ? store(name, prop) : load(name, prop);
}
void row_arhive::value(const std::string& name, property<bool>& prop) { inout_ ? store(name, prop) : load(name, prop); }
void row_arhive::value(const std::string& name, property<std::string>& prop) {
    inout_ ? store(name, prop) : load(name, prop);
}
void row_arhive::value(const std::string& name, property<bytes>& prop) {
    inout_ ? store(name, prop) : load(name, prop);
}
void row_arhive::value(const std::string& name, property<uuid>& prop) { inout_ ? store(name, prop) : load(name, prop); }
void row_arhive::value(const std::string& name, property<any_list>& prop) {
    inout_ ? store(name, prop) : load(name, prop);
}

std::vector<std::shared_ptr<resource>> transform::uuid_dfield(const std::shared_ptr<dynamic_field>& fields,
                                                              std::vector<std::shared_ptr<resource>>&& rows) {
    for (auto& row : rows) {
        uuid id;
        row->get<uuid>("uuid", id);
        if (id.is_null() || !fields) continue;
        row->dfield(fields->get_value(id));
    }
    return std::move(rows);
}

}  // namespace qx::storage_row
