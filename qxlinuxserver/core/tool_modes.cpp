// The two tool modes over the entity store they are given: importing an administrator from a
// console key-container file, and renewing the shared agent account with its workstation file.
// Each runs its changes in one transaction of that store.
#include "qxlinuxserver/core/tool_modes.h"

#include <glib.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libcommon/core/crate/crate.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/tools/format.h"
#include "qxlinuxserver/core/pending_file.h"
#include "qxlinuxserver/core/server_crypto.h"

namespace qx::tool_modes {

namespace {

constexpr const char* agents_account = "!Agents";
constexpr const char* agents_address = "0.0.0.0";
constexpr long system_status = 3;   // e_livestatus_active
constexpr long system_rectype = 3;  // e_rec_type_system
constexpr long admin_first_status = 3;
constexpr long admin_later_status = 1;

// Far above any key-container file; bounds what a mistaken path can make us read.
constexpr std::uintmax_t max_file_size = 16u << 20;

using console_crate = crt::crate<crt::console, crt::meta>;
using workstation_crate = crt::crate<crt::workstation, crt::meta>;

// The plug-in library and its shared context, as every wrapper below is built on them.
struct plugin {
    cryptlib_ptr lib;
    basecrypt_ptr context;

    plugin() {
        crypto::instance();
        lib = crypto::get_lib();
        context = crypto::build_context();
    }
    void* handle() const { return lib->libHandle; }
    orv_context* ctx() const { return context->get_cryptoContext(); }
    Hash hash() const { return Hash(true, HashLen::hash_512_bit, HashAlgDef::gost, ctx(), handle()); }
    Symmetric cipher() const { return Symmetric(true, ctx(), handle()); }
};

// The plug-in wrappers raise their failures as the coded error (code 12) themselves.
template <typename F>
auto plugin_call(int, F&& f) {
    return f();
}

// The password as the plug-in takes it: its characters up to the first zero byte.
std::string_view password_view(const secure_string& password) { return std::string_view(password->c_str()); }

void commit_or_throw(trans_guard& guard, int line) {
    const int result = guard.commit();
    if (result != 0)
        qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, line,
                                        "The transaction is not committed", result);
}

bytes read_crate_file(const std::string& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    // Only a regular file: a directory, a device or a pipe is no key-container file.
    if (ec || !std::filesystem::is_regular_file(status))
        qxls_exception::throw_exception(e_internal, exception_codes::file_not_found, false, QX_FILE, __LINE__, file);
    std::ifstream in(file, std::ios::binary);
    if (!in.good())
        qxls_exception::throw_exception(e_internal, exception_codes::file_not_found, false, QX_FILE, __LINE__, file);
    bytes data;
    char buffer[8192];
    while (in) {
        in.read(buffer, sizeof buffer);
        data.insert(data.end(), buffer, buffer + in.gcount());
        if (data.size() > max_file_size) qxls_exception::throw_exception(e_warning, exception_codes::password_error);
    }
    if (in.bad())
        qxls_exception::throw_exception(e_internal, exception_codes::file_not_found, false, QX_FILE, __LINE__, file);
    return data;
}


}  // namespace

db_row_id insert_system_account(entities_db& db, const std::string& name, const std::string& address,
                                const storage_row::auth& auth) {
    const db_row_id auth_id = db.insert(db_insert::auth().create(auth));
    const db_row_id aw_id = db.insert(db_insert::aw().create(
        storage_row::aw().hostname(name).ip(address).livestatus(system_status).rectype(system_rectype).authid(auth_id)));
    db.insert(db_insert::user().create(
        storage_row::user().username(name).livestatus(system_status).rectype(system_rectype).awid(aw_id).authid(auth_id)));
    return auth_id;
}

std::uint16_t agent_port(const app_config_unit& agent_socket) {
    const int port = config_value<int>(agent_socket, "transport.agentsocket", "port");
    return static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFFu);
}

void import_kkp_admin(const entities_db_ptr& db, const secure_string& password, const std::string& file) {
    plugin p;
    const bytes data = read_crate_file(file);

    console_crate crate;
    const crt::unpack_result result = plugin_call(__LINE__, [&] {
        auto lock = crypto::lock_operations();
        Hash hash = p.hash();
        Symmetric cipher = p.cipher();
        return crate.unpack(data.begin(), data.end(), cipher, hash, password_view(password));
    });
    if (std::holds_alternative<int>(result)) qxls_exception::throw_exception(e_warning, exception_codes::password_error);

    const std::string& user = crate.stuff().user();
    const bytes kkp(crate.container().begin(), crate.container().end());
    const bytes kparam(crate.stuff().k_param().begin(), crate.stuff().k_param().end());
    if (user.empty() || kkp.empty() || kparam.empty())
        qxls_exception::throw_exception(e_warning, exception_codes::container_error);
    import_admin(db, user, kkp, kparam);
}

void import_admin(const entities_db_ptr& db, const std::string& user, const bytes& kkp, const bytes& kparam) {
    plugin p;
    // Names end up in JSON texts; a container that the plug-in cannot read would break the
    // administrator's sign-in later. Both are refused before anything is stored.
    if (!g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr))
        qxls_exception::throw_exception(e_warning, exception_codes::container_error);
    try {
        static_cast<void>(plugin_call(__LINE__, [&] { return server_crypto::export_public_data(kkp); }));
    } catch (const qxls_exception&) {
        qxls_exception::throw_exception(e_warning, exception_codes::container_error);
    }
    bytes kkpid(64, 0);
    plugin_call(__LINE__, [&] {
        Hash hash = p.hash();
        hash.init();
        if (kkp.size() > std::numeric_limits<std::uint32_t>::max())
            qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
        std::int32_t error = 0;
        hash.compHash(hash.hashInst, kkp.data(), static_cast<std::uint32_t>(kkp.size()), kkpid.data(), &error);
        if (error != 0)
            qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__, error);
        return 0;
    });

    trans_guard guard(db);
    if (db->select(db_select::auth().kkpid(kkpid))) qxls_exception::throw_exception(e_warning, exception_codes::admin_unique);

    const bool first = db->select(db_select::admins()).empty();
    storage_row::auth auth_row;
    auth_row.kkpid(kkpid).kkp(kkp).kparam(kparam).publickey(bytes());
    storage_row::admin admin_row;
    admin_row.username(user).blocked(false);
    if (first) {
        // The main key pair opens with a generated password, kept only encrypted for this
        // administrator's key.
        const secure_string main_password = server_crypto::generate_password();
        // A container the plug-in cannot load comes from the file: a coded error, never a bare int.
        const auto [pair_kkp, pair_public] = plugin_call(__LINE__, [&] { return server_crypto::gen_asymkkp(main_password); });
        const auto [main_secret, admin_public, public_main_secret] =
            plugin_call(__LINE__, [&] { return server_crypto::encrypt_password(kkp, main_password); });
        db->insert(db_insert::main_keypair().create(storage_row::main_keypair().kkp(pair_kkp).publickey(pair_public)));
        const db_row_id auth_id = db->insert(db_insert::auth().create(auth_row));
        admin_row.livestatus(admin_first_status)
            .mainsecret(main_secret)
            .publicmaindata(public_main_secret)
            .publickey(admin_public)
            .authid(auth_id);
    } else {
        const db_row_id auth_id = db->insert(db_insert::auth().create(auth_row));
        admin_row.livestatus(admin_later_status).mainsecret(bytes()).publicmaindata(bytes()).publickey(bytes()).authid(auth_id);
    }
    db->insert(db_insert::admin().create(admin_row));
    commit_or_throw(guard, __LINE__);
}

void export_kkp_default_agent(const entities_db_ptr& db, std::uint16_t port, const std::string& host,
                              const secure_string& password, const std::string& file) {
    if (!g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr))
        throw qxls_exception(qxls_exception::converter(e_internal, "The host name is not valid UTF-8"),
                             exception_codes::invalid_argument);
    plugin p;

    trans_guard guard(db);
    const auto main_keypair = db->select(db_select::main_keypair());
    if (!main_keypair)
        qxls_exception::throw_exception(e_internal, exception_codes::main_keypair, false, QX_FILE, __LINE__);

    const bool exists = db->select(db_select::auth().username(agents_account)) != nullptr;
    const auto [kkpid, kparam, kkp] = plugin_call(__LINE__, [&] { return server_crypto::gen_kkp(password); });
    storage_row::auth auth_row;
    auth_row.kkp(kkp).kkpid(kkpid).kparam(kparam).publickey(bytes());
    if (!exists) {
        insert_system_account(*db, agents_account, agents_address, auth_row);
    } else {
        // The statement also clears the stored session key.
        db_update::auth renew;
        renew.username(auth_row);
        renew.params()["userName"] = std::string(agents_account);
        db->update(std::move(renew));
    }
    const auto stored = db->select(db_select::auth().username(agents_account));
    const bytes container = stored ? stored->kkp() : bytes();

    const bytes salt = plugin_call(__LINE__, [] { return crypto::get_salt(); });
    const bytes iv = plugin_call(__LINE__, [] { return crypto::get_iv(); });
    const bytes main_public = main_keypair->publickey();
    workstation_crate crate(crt::byte_vector(container.begin(), container.end()),
                            crt::workstation(crt::byte_vector(main_public.begin(), main_public.end()), host, port),
                            crt::crypto_context(salt, iv));
    const crt::pack_result packed = plugin_call(__LINE__, [&] {
        auto lock = crypto::lock_operations();
        Hash hash = p.hash();
        Symmetric cipher = p.cipher();
        return crate.pack(cipher, hash, password_view(password));
    });
    if (const int* error = std::get_if<int>(&packed))
        qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__, *error);

    // The file is complete before the commit and takes its name only after it.
    pending_file out(file);
    const auto& content = std::get<crt::byte_vector>(packed);
    out.write(content.data(), content.size());
    commit_or_throw(guard, __LINE__);
    out.publish();
}

}  // namespace qx::tool_modes
