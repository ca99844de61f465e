#include "tests/client/admin_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "libcommon/core/crate/crate.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/server_crypto.h"

namespace qx::test_client {

namespace {

using console_crate = crt::crate<crt::console, crt::meta>;

}  // namespace

admin_container make_admin_container(const secure_string& password) {
    admin_container c;
    std::tie(c.id, c.kparam, c.kkp) = server_crypto::gen_kkp(password);
    return c;
}

bytes pack_console_file(const std::string& user, const bytes& kparam, const bytes& kkp, std::string_view password) {
    crypto::instance();
    const cryptlib_ptr lib = crypto::get_lib();
    const basecrypt_ptr context = crypto::build_context();
    console_crate crate(bytes(kkp), crt::console(user, kparam), crt::crypto_context(crypto::get_salt(), crypto::get_iv()));
    auto lock = crypto::lock_operations();
    Symmetric cipher(true, context->get_cryptoContext(), lib->libHandle);
    Hash hash(true, HashLen::hash_512_bit, HashAlgDef::gost, context->get_cryptoContext(), lib->libHandle);
    crt::pack_result packed = crate.pack(cipher, hash, password);
    if (const int* error = std::get_if<int>(&packed))
        qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__, *error);
    return std::get<bytes>(std::move(packed));
}

admin_container write_admin_file(const std::string& path, const std::string& user, const secure_string& password) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) qxls_exception::throw_exception(errno, false, "%s (%s)", QX_FILE, __LINE__, path);
    bool done = false;
    struct closer {
        int fd;
        const std::string& path;
        bool& done;
        ~closer() {
            if (fd >= 0) ::close(fd);
            if (!done) ::unlink(path.c_str());
        }
    } guard{fd, path, done};

    const admin_container c = make_admin_container(password);
    const bytes data = pack_console_file(user, c.kparam, c.kkp, std::string_view(password->c_str()));
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) qxls_exception::throw_exception(n < 0 ? errno : EIO, false, "%s (%s)", QX_FILE, __LINE__, path);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) qxls_exception::throw_exception(errno, false, "%s (%s)", QX_FILE, __LINE__, path);
    guard.fd = -1;
    if (::close(fd) != 0) qxls_exception::throw_exception(errno, false, "%s (%s)", QX_FILE, __LINE__, path);
    done = true;
    return c;
}

}  // namespace qx::test_client
