#include "tests/client/key_file.h"

#include <filesystem>
#include <fstream>
#include <variant>

#include "libcommon/core/crate/crate.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"

namespace qx::test_client {

namespace {

constexpr std::uintmax_t max_file_size = 1u << 20;

bytes read_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > max_file_size || ec)
        qxls_exception::throw_exception(e_internal, exception_codes::file_not_found, false, QX_FILE, __LINE__, path);
    std::ifstream in(path, std::ios::binary);
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) qxls_exception::throw_exception(e_internal, exception_codes::file_not_found, false, QX_FILE, __LINE__, path);
    return data;
}

// Unpacks Data as a crate of Stuff; false when the password or the kind does not fit.
template <typename Stuff>
bool unpack(const bytes& data, const secure_string& password, crt::crate<Stuff, crt::meta>& out) {
    try {
        crypto::instance();
        const cryptlib_ptr lib = crypto::get_lib();
        const basecrypt_ptr context = crypto::build_context();
        auto lock = crypto::lock_operations();
        Symmetric cipher(true, context->get_cryptoContext(), lib->libHandle);
        Hash hash(true, HashLen::hash_512_bit, HashAlgDef::gost, context->get_cryptoContext(), lib->libHandle);
        const crt::unpack_result result = out.unpack(data.begin(), data.end(), cipher, hash, std::string_view(password->c_str()));
        return std::holds_alternative<std::monostate>(result) && !out.container().empty();
    } catch (int code) {
        qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__, code);
    }
}

}  // namespace

station_key make_station_key(bytes kkp, const secure_string& password) {
    station_key key;
    key.id = crypto::get_hash(kkp);
    key.kkp = std::move(kkp);
    key.password = password;
    return key;
}

station_key read_key_file(const std::string& path, const secure_string& password) {
    const bytes data = read_file(path);
    crt::crate<crt::console, crt::meta> console;
    if (unpack(data, password, console)) {
        station_key key = make_station_key(bytes(console.container().begin(), console.container().end()), password);
        key.user = console.stuff().user();
        return key;
    }
    crt::crate<crt::workstation, crt::meta> workstation;
    if (unpack(data, password, workstation)) {
        station_key key = make_station_key(bytes(workstation.container().begin(), workstation.container().end()), password);
        key.address = workstation.stuff().address();
        key.port = workstation.stuff().port();
        return key;
    }
    qxls_exception::throw_exception(e_warning, exception_codes::password_error);
}

}  // namespace qx::test_client
