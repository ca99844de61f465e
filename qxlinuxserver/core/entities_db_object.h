// Database rows: the row classes over one column map, the archive that moves a record's
// properties into and out of a row, and the converters between rows and message records.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libcommon/core/columns_type.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/dynamic_field.h"

namespace qx::storage_row {

namespace detail {
template <typename V>
V lenient(const columns_value& value) {
    if (const V* held = std::get_if<V>(&value)) return *held;
    return V{};
}
}  // namespace detail

// Read view over a row owned elsewhere; must not outlive it.
class access_row {
public:
    explicit access_row(columns_type& columns) : columns_(columns) {}

    // Lenient: the value when the column holds exactly R, else R's default. An absent column is
    // inserted as int 0.
    template <typename R>
    R get_value(const std::string& name) {
        return detail::lenient<R>(columns_[name]);
    }

    // Strict: exactly T or std::bad_variant_access (an absent column is inserted as int 0 first).
    template <typename T>
    T get_value(const std::string& name, T& out) {
        out = std::get<T>(columns_[name]);
        return out;
    }

    bool is_value(const std::string& name) const { return columns_.find(name) != columns_.end(); }

private:
    columns_type& columns_;
};

// Moves record properties between a row and a record. Load (inout false) copies row values of the
// property's exact type into the record; store (inout true) writes every field the column
// defaults know, typed by the default, without overwriting columns already in the row.
class row_arhive {
public:
    using defaults_type = std::unordered_map<std::string, columns_value>;

    // Store is typed by the statement catalogue's column defaults.
    row_arhive(columns_type& row, bool inout);
    // Store typed by another defaults table, which must outlive the archive.
    row_arhive(columns_type& row, bool inout, const defaults_type& defaults);

    // An empty table, for loads (which never consult it).
    static const defaults_type& no_defaults();

    bool get_inout() const { return inout_; }

    void value(const std::string& name, property<long>& prop);
    void value(const std::string& name, property<long long>& prop);
    void value(const std::string& name, property<bool>& prop);
    void value(const std::string& name, property<std::string>& prop);
    void value(const std::string& name, property<bytes>& prop);
    void value(const std::string& name, property<uuid>& prop);
    // No column type holds a list: it is never loaded and never stored, but its name is checked.
    void value(const std::string& name, property<any_list>& prop);

private:
    template <typename T>
    void load(const std::string& name, property<T>& prop);
    template <typename T>
    void store(const std::string& name, const property<T>& prop);

    bool inout_;
    columns_type& row_;
    const defaults_type* defaults_;
};

// Base of every row class T: one column map with lenient reads and fluent writes.
template <typename T>
class default_row {
public:
    default_row() = default;
    explicit default_row(columns_type&& row) : row_(std::move(row)) {}

    T& id(long long value) { return set_column<long long>("id", value); }
    // Strict: a row without a long long "id" raises std::bad_variant_access.
    long long id() { return std::get<long long>(row_["id"]); }

    access_row row() { return access_row(row_); }
    columns_type get_row() const { return row_; }
    bool is_value(const std::string& name) const { return row_.find(name) != row_.end(); }

    // Lenient: an absent column or another alternative gives V's default; never inserts.
    template <typename V>
    V get(const std::string& name) const {
        auto it = row_.find(name);
        return it == row_.end() ? V{} : detail::lenient<V>(it->second);
    }
    // Strict, as access_row::get_value with an output.
    template <typename V>
    V get(const std::string& name, V& out) {
        return access_row(row_).get_value(name, out);
    }

    // Loads the record from this row.
    template <typename M>
    T& operator>>(const std::shared_ptr<M>& record) {
        row_arhive ar(row_, false, row_arhive::no_defaults());
        serialize_record(*record, ar);
        return self();
    }
    // Stores the record into this row.
    template <typename M>
    T& operator<<(const std::shared_ptr<M>& record) {
        row_arhive ar(row_, true);
        serialize_record(*record, ar);
        return self();
    }
    // The same, typed by another defaults table.
    template <typename M>
    T& store(const std::shared_ptr<M>& record, const row_arhive::defaults_type& defaults) {
        row_arhive ar(row_, true, defaults);
        serialize_record(*record, ar);
        return self();
    }

    template <typename A>
    std::shared_ptr<A> make_copy() const {
        return std::make_shared<A>(columns_type(row_));
    }

protected:
    template <typename V>
    T& set_column(const std::string& name, V value) {
        row_.insert_or_assign(name, columns_value(std::in_place_type<V>, std::move(value)));
        return self();
    }

    columns_type row_;

private:
    T& self() { return static_cast<T&>(*this); }

    // Records have one non-const serialize for every archive; the store direction only reads it.
    template <typename M>
    static void serialize_record(M& record, row_arhive& ar) {
        const_cast<std::remove_const_t<M>&>(record).serialize(ar);
    }
};

#define QX_ROW_CLASS(name)                 \
    using default_row<name>::default_row;  \
    name() = default;

class auth : public default_row<auth> {
public:
    QX_ROW_CLASS(auth)
    auth& kkpid(const bytes& v) { return set_column<bytes>("authKKPId", v); }
    auth& kkp(const bytes& v) { return set_column<bytes>("authKKP", v); }
    auth& kparam(const bytes& v) { return set_column<bytes>("authKParam", v); }
    auth& publickey(const bytes& v) { return set_column<bytes>("authPublicKey", v); }
    auth& symmkey(const bytes& v) { return set_column<bytes>("authSymmKey", v); }
    bytes kkpid() const { return get<bytes>("authKKPId"); }
    bytes kkp() const { return get<bytes>("authKKP"); }
    bytes kparam() const { return get<bytes>("authKParam"); }
    bytes publickey() const { return get<bytes>("authPublicKey"); }
    bytes symmkey() const { return get<bytes>("authSymmKey"); }
};

class user : public default_row<user> {
public:
    QX_ROW_CLASS(user)
    user& username(const std::string& v) { return set_column<std::string>("userName", v); }
    user& livestatus(long v) { return set_column<long>("liveStatus", v); }
    user& rectype(long v) { return set_column<long>("recType", v); }
    user& awid(long long v) { return set_column<long long>("awId", v); }
    user& authid(long long v) { return set_column<long long>("authId", v); }
    user& blocked(bool v) { return set_column<bool>("isBlocked", v); }
    user& expiresKKPDate(const std::string& v) { return set_column<std::string>("expiresKKPDate", v); }
    user& createKKPDate(const std::string& v) { return set_column<std::string>("createKKPDate", v); }
    std::string username() const { return get<std::string>("userName"); }
    long long authid() const { return get<long long>("authId"); }
};

class aw : public default_row<aw> {
public:
    QX_ROW_CLASS(aw)
    aw& ip(const std::string& v) { return set_column<std::string>("ip", v); }
    aw& hostname(const std::string& v) { return set_column<std::string>("hostName", v); }
    aw& authid(long long v) { return set_column<long long>("authId", v); }
    aw& livestatus(long v) { return set_column<long>("liveStatus", v); }
    aw& rectype(long v) { return set_column<long>("recType", v); }
    aw& diagstatus(const std::string& v) { return set_column<std::string>("diagStatus", v); }
    aw& diaglisting(const std::string& v) { return set_column<std::string>("diagListing", v); }
    bool isAfs() const { return get<bool>("isAfs"); }
};

class afs : public default_row<afs> {
public:
    QX_ROW_CLASS(afs)
    afs& ip(const std::string& v) { return set_column<std::string>("ip", v); }
    afs& hostname(const std::string& v) { return set_column<std::string>("hostName", v); }
    afs& authid(long long v) { return set_column<long long>("authId", v); }
    afs& livestatus(long v) { return set_column<long>("liveStatus", v); }
};

class resource : public default_row<resource> {
public:
    QX_ROW_CLASS(resource)
    resource& livestatus(long v) { return set_column<long>("liveStatus", v); }
    resource& uuid(const ::qx::uuid& v) { return set_column<::qx::uuid>("uuid", v); }
    resource& awid(long long v) { return set_column<long long>("awId", v); }
    resource& userid(long long v) { return set_column<long long>("userId", v); }
    resource& templateid(long long v) { return set_column<long long>("templateId", v); }
    resource& name(const std::string& v) { return set_column<std::string>("name", v); }
    resource& initstatus(const std::string& v) { return set_column<std::string>("initStatus", v); }
    resource& mountpoint(const std::string& v) { return set_column<std::string>("mountPoint", v); }
    resource& preprequired(bool v) { return set_column<bool>("preprequired", v); }
    resource& dfield(const std::string& v) { return set_column<std::string>("dfield", v); }
    long resType() const { return get<long>("resType"); }
    long long awid() const { return get<long long>("awId"); }
    long long userid() const { return get<long long>("userId"); }
    ::qx::uuid uuid() const { return get<::qx::uuid>("uuid"); }
    long long templateid() const { return get<long long>("templateId"); }
    long long afsid() const { return get<long long>("afsId"); }
    std::string mountpoint() const { return get<std::string>("mountPoint"); }
    std::string dfield() const { return get<std::string>("dfield"); }
};

class resourcekey : public default_row<resourcekey> {
public:
    QX_ROW_CLASS(resourcekey)
};

class resource_journal : public default_row<resource_journal> {
public:
    QX_ROW_CLASS(resource_journal)
};

class aws_resource : public default_row<aws_resource> {
public:
    QX_ROW_CLASS(aws_resource)
    long long awid() const { return get<long long>("awId"); }
};

class access_list : public default_row<access_list> {
public:
    QX_ROW_CLASS(access_list)
    access_list& awid(long long v) { return set_column<long long>("awId", v); }
    access_list& station_id(const bytes& v) { return set_column<bytes>("authKKPId", v); }
    access_list& resid(long long v) { return set_column<long long>("resId", v); }
    access_list& publickey(const bytes& v) { return set_column<bytes>("authKKP", v); }
    long long awid() const { return get<long long>("awId"); }
    long long resid() const { return get<long long>("resId"); }
};

class pattern : public default_row<pattern> {
public:
    QX_ROW_CLASS(pattern)
    pattern& livestatus(long v) { return set_column<long>("liveStatus", v); }
};

class event : public default_row<event> {
public:
    QX_ROW_CLASS(event)
    event& eventuuid(const ::qx::uuid& v) { return set_column<::qx::uuid>("uuid", v); }
    event& readstatus(bool v) { return set_column<bool>("readStatus", v); }
    event& state(long v) { return set_column<long>("state", v); }
};

class notify : public default_row<notify> {
public:
    QX_ROW_CLASS(notify)
};

class admin : public default_row<admin> {
public:
    QX_ROW_CLASS(admin)
    admin& username(const std::string& v) { return set_column<std::string>("userName", v); }
    admin& livestatus(long v) { return set_column<long>("liveStatus", v); }
    admin& authid(long long v) { return set_column<long long>("authId", v); }
    admin& blocked(bool v) { return set_column<bool>("isBlocked", v); }
    admin& mainsecret(const bytes& v) { return set_column<bytes>("mainSecret", v); }
    admin& publicmaindata(const bytes& v) { return set_column<bytes>("publicMainSecret", v); }
    admin& publickey(const bytes& v) { return set_column<bytes>("publicKey", v); }
};

class main_keypair : public default_row<main_keypair> {
public:
    QX_ROW_CLASS(main_keypair)
    main_keypair& publickey(const bytes& v) { return set_column<bytes>("publicKey", v); }
    main_keypair& kkp(const bytes& v) { return set_column<bytes>("authKKP", v); }
    bytes publickey() const { return get<bytes>("publicKey"); }
};

class db_config : public default_row<db_config> {
public:
    QX_ROW_CLASS(db_config)
    std::string dbversion() const { return get<std::string>("dbversion"); }
    std::string appversion() const { return get<std::string>("appversion"); }
};

class agents_config : public default_row<agents_config> {
public:
    QX_ROW_CLASS(agents_config)
    agents_config& policy(const std::string& v) { return set_column<std::string>("policy", v); }
};

class dictionary : public default_row<dictionary> {
public:
    QX_ROW_CLASS(dictionary)
};

class message_storage : public default_row<message_storage> {
public:
    QX_ROW_CLASS(message_storage)
};

#undef QX_ROW_CLASS

// Conversions between row classes and message records.
class transform {
public:
    transform() = delete;

    // One new record M per row, loaded from the row, in row order.
    template <typename M, typename R>
    static std::vector<std::shared_ptr<M>> to_messages(const std::vector<std::shared_ptr<R>>& rows) {
        std::vector<std::shared_ptr<M>> out;
        out.reserve(rows.size());
        for (const auto& row : rows) out.push_back(to_message<M>(row));
        return out;
    }

    template <typename M, typename R>
    static std::shared_ptr<M> to_message(const std::shared_ptr<R>& row) {
        auto record = std::make_shared<M>();
        *row >> record;
        return record;
    }

    // One new row R per record, stored from the record.
    template <typename R, typename M>
    static std::vector<std::shared_ptr<R>> to_rows(const std::vector<std::shared_ptr<M>>& records) {
        std::vector<std::shared_ptr<R>> out;
        out.reserve(records.size());
        for (const auto& record : records) out.push_back(to_row<R>(record));
        return out;
    }
    template <typename R, typename M>
    static std::vector<std::shared_ptr<R>> to_rows(const std::vector<std::shared_ptr<M>>& records,
                                                   const row_arhive::defaults_type& defaults) {
        std::vector<std::shared_ptr<R>> out;
        out.reserve(records.size());
        for (const auto& record : records) out.push_back(to_row<R>(record, defaults));
        return out;
    }

    template <typename R, typename M>
    static std::shared_ptr<R> to_row(const std::shared_ptr<M>& record) {
        auto row = std::make_shared<R>();
        *row << record;
        return row;
    }
    template <typename R, typename M>
    static std::shared_ptr<R> to_row(const std::shared_ptr<M>& record, const row_arhive::defaults_type& defaults) {
        auto row = std::make_shared<R>();
        row->store(record, defaults);
        return row;
    }

    // Puts each resource's reported text into its "dfield" column; rows with a nil uuid are left
    // alone, a row without a uuid "uuid" raises std::bad_variant_access.
    static std::vector<std::shared_ptr<resource>> uuid_dfield(const std::shared_ptr<dynamic_field>& fields,
                                                              std::vector<std::shared_ptr<resource>>&& rows);
};

}  // namespace qx::storage_row
