#include "qxlinuxserver/core/server_crypto.h"

#include <cstring>
#include <limits>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"

namespace qx {

const char server_crypto::alphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{}<>?";

namespace {

constexpr std::size_t alphabet_size = sizeof server_crypto::alphabet - 1;
static_assert(alphabet_size == 83);

void check(std::int32_t error, int line) {
    if (error != 0)
        qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, line, error);
}

std::uint32_t size32(std::size_t size, int line) {
    if (size > std::numeric_limits<std::uint32_t>::max())
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, line);
    return static_cast<std::uint32_t>(size);
}

// The library handle and the shared context every operation here builds its wrappers on.
struct plugin {
    cryptlib_ptr lib = crypto::get_lib();
    basecrypt_ptr context = crypto::build_context();

    void* handle() const { return lib->libHandle; }
    orv_context* ctx() const { return context->get_cryptoContext(); }
    // Takes a returned block into an owner first, so it is released also when Error is raised.
    bytes take(void* block, std::uint32_t size, std::int32_t error, int line) const {
        LibMemoryOwner owner = context->own(block, size);
        check(error, line);
        if (owner.empty()) check(EINVAL, line);
        return owner.copy();
    }
};

}  // namespace

std::tuple<bytes, bytes, bytes> server_crypto::gen_kkp(const secure_string& Password) {
    plugin p;
    DiffieHellman dh(p.handle(), p.ctx(), DiffieHellmanAlgDef::Vantora, true);
    dh.init();
    std::int32_t error = 0;
    std::uint32_t size = 0;
    void* block = dh.DiffieHellman_getAdditionalPrivateParams(dh.diffHellInst, &size, &error);
    bytes kparam = p.take(block, size, error, __LINE__);
    error = 0;
    size = 0;
    block = dh.DiffieHellman_exportByPass(dh.diffHellInst, Password->c_str(), &size, &error);
    bytes kkp = p.take(block, size, error, __LINE__);

    Hash hash(p.handle(), p.ctx(), HashAlgDef::gost, HashLen::hash_512_bit, true);
    hash.init();
    bytes kkpid(64, 0);
    error = 0;
    hash.compHash(hash.hashInst, kkp.data(), size32(kkp.size(), __LINE__), kkpid.data(), &error);
    check(error, __LINE__);
    return {std::move(kkpid), std::move(kparam), std::move(kkp)};
}

namespace {

bytes container_public_data(const plugin& p, const bytes& Kkp) {
    KeyContainer container(p.handle(), p.ctx(), KeyContainerType::kkp, true);
    container.init(Kkp.data(), size32(Kkp.size(), __LINE__));
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    const std::int32_t status = container.KcF_GetPublicParam(container.containerInstance, orv_detail::value(KeyContainerType::kkp),
                                                             orv_detail::value(KeyContainerData::keyPublicData), &block, &size);
    return p.take(block, size, status, __LINE__);
}

}  // namespace

bytes server_crypto::export_public_data(const bytes& Kkp) {
    plugin p;
    return container_public_data(p, Kkp);
}

std::tuple<bytes, bytes> server_crypto::gen_asymkkp(const secure_string& Password) {
    plugin p;
    Asymmetric asymm(p.handle(), p.ctx(), AsymmetricAlgDef::Vko_Gostr3410, true);
    asymm.init();
    std::int32_t error = 0;
    std::uint32_t size = 0;
    void* block = asymm.asymm_exportKeyByPass(asymm.asymmInst, Password->c_str(), &size, &error);
    bytes container = p.take(block, size, error, __LINE__);
    error = 0;
    size = 0;
    block = asymm.exportPublicData(asymm.asymmInst, true, &size, &error);
    bytes public_data = p.take(block, size, error, __LINE__);
    return {std::move(container), std::move(public_data)};
}

std::tuple<bytes, bytes, bytes> server_crypto::encrypt_password(const bytes& Kkp, const secure_string& Password) {
    plugin p;
    bytes recipient = container_public_data(p, Kkp);

    Asymmetric asymm(p.handle(), p.ctx(), AsymmetricAlgDef::Vko_Gostr3410, true);
    asymm.init();
    std::int32_t error = 0;
    std::uint32_t size = 0;
    void* block = asymm.exportPublicData(asymm.asymmInst, false, &size, &error);
    bytes sender = p.take(block, size, error, __LINE__);

    error = 0;
    asymm.importPublicData(asymm.asymmInst, recipient.data(), size32(recipient.size(), __LINE__), &error);
    check(error, __LINE__);

    error = 0;
    size = 0;
    const auto* text = reinterpret_cast<const std::uint8_t*>(Password->data());
    block = asymm.encrypt(asymm.asymmInst, text, size32(Password->size(), __LINE__), &size, &error);
    bytes secret = p.take(block, size, error, __LINE__);
    return {std::move(secret), std::move(recipient), std::move(sender)};
}

secure_string server_crypto::generate_password() {
    // 249 = 3 * 83: bytes from 249 up are drawn again, so every character has the same chance.
    constexpr unsigned limit = 256 / alphabet_size * alphabet_size;
    secure_string password;
    password->reserve(30);
    unsigned char pool[32];
    std::size_t used = sizeof pool;
    while (password->size() < password_length) {
        if (used == sizeof pool) {
            crypto::std_random(pool, sizeof pool);
            used = 0;
        }
        const unsigned value = pool[used++];
        if (value < limit) password->push_back(alphabet[value % alphabet_size]);
    }
    secure_wipe(pool, sizeof pool);
    return password;
}

}  // namespace qx
