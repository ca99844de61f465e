// The exported C entry points of liborvcrypto.so: argument checks, handles and returned blocks
// around the algorithms and formats. Nothing else leaves the library (see orvcrypto.map).
#include "crypto-plugin-headers/orvcrypto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <memory>
#include <optional>
#include <vector>

#include "orvcrypto/formats.h"
#include "orvcrypto/primitives.h"
#include "orvcrypto/session_keys.h"
#include "orvcrypto/vantora.h"

#define ORV_API extern "C" __attribute__((visibility("default")))

namespace {

// Handle tags, so that a handle of the wrong family or a released one is refused.
enum : std::uint32_t {
    tag_context = 0x4f43544b,
    tag_hash = 0x4f484153,
    tag_random = 0x4f524e44,
    tag_symmetric = 0x4f53594d,
    tag_diffhell = 0x4f444848,
    tag_container = 0x4f434e54,
    tag_asymmetric = 0x4f41534d,
    tag_dead = 0xdeaddead,
};

}  // namespace

struct orv_context {
    std::uint32_t tag = tag_context;
};

struct orv_hash {
    std::uint32_t tag = tag_hash;
    bool long_digest;
    std::mutex stream_mutex;  // guards stream
    orv::streebog stream;
    explicit orv_hash(bool l) : long_digest(l), stream(l) {}
};

struct orv_random {
    std::uint32_t tag = tag_random;
};

// The key is kept for its export; the cipher is keyed once from it.
struct orv_symmetric {
    std::uint32_t tag = tag_symmetric;
    orv::cipher_mode mode;
    orv::secure_bytes key;
    orv::keyed_cipher cipher;
    explicit orv_symmetric(orv::cipher_mode m) : mode(m) {}
};

struct orv_diffhell {
    std::uint32_t tag = tag_diffhell;
    orv::vantora exchange;
};

struct orv_container {
    std::uint32_t tag = tag_container;
    orv_context* context;
    orv::container_view view;
};

struct orv_asymmetric {
    std::uint32_t tag = tag_asymmetric;
    orv::private_key key;
    // A key-exchange key imported only to open what was encrypted to its container: it never
    // encrypts, nor leaves as a key pair.
    bool exchange_key = false;
    std::optional<orv::public_key> peer;
};

namespace {

using orv::byte_span;

void set(std::int32_t* error, int rc) {
    if (error != nullptr) *error = rc;
}

template <class T>
bool live(const T* h, std::uint32_t tag) {
    return h != nullptr && h->tag == tag;
}

template <class T>
void release(T* h, std::uint32_t tag) {
    if (!live(h, tag)) return;
    h->tag = tag_dead;
    delete h;
}

// Returned blocks carry a header with their size, so destroyMemory wipes all of it.
struct block_header {
    std::uint64_t magic;
    std::uint64_t size;
};
constexpr std::uint64_t block_magic = 0x4f5256424c4f434bULL;

std::uint8_t* give(byte_span data, std::uint32_t* size, std::int32_t* error) {
    if (size == nullptr) { set(error, EINVAL); return nullptr; }
    void* raw = std::malloc(sizeof(block_header) + data.size());
    if (raw == nullptr) { set(error, ENOMEM); *size = 0; return nullptr; }
    auto* h = static_cast<block_header*>(raw);
    h->magic = block_magic;
    h->size = data.size();
    auto* out = static_cast<std::uint8_t*>(raw) + sizeof(block_header);
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    *size = static_cast<std::uint32_t>(data.size());
    set(error, 0);
    return out;
}

// Gives a vector's content and wipes the vector.
std::uint8_t* give(std::vector<std::uint8_t>& v, std::uint32_t* size, std::int32_t* error) {
    std::uint8_t* out = give(byte_span(v), size, error);
    orv::wipe(v.data(), v.size());
    v.clear();
    return out;
}

bool password_of(const char* password, byte_span& out) {
    if (password == nullptr) return false;
    out = byte_span(reinterpret_cast<const std::uint8_t*>(password), std::strlen(password));
    return true;
}

bool input_ok(const void* p, std::uint32_t n) { return n == 0 || p != nullptr; }

int not_supported(std::int32_t* error) {
    set(error, ENOTSUP);
    return ENOTSUP;
}

}  // namespace

// ---------------- Context and memory ----------------

ORV_API orv_context* createCryptoContextByParams(const SeqParams* params, int32_t* error) {
    if (params == nullptr || !input_ok(params->seq, params->lenOfSeq)) { set(error, EINVAL); return nullptr; }
    if (params->typeOfParams != ORV_TYPEOFPARAMS_SEQ) { set(error, ENOTSUP); return nullptr; }
    // The seed is not entropy: every random byte comes from the kernel.
    if (int rc = orv::cipher_init(); rc != 0) { set(error, rc); return nullptr; }
    auto* c = new (std::nothrow) orv_context;
    set(error, c == nullptr ? ENOMEM : 0);
    return c;
}

ORV_API orv_context* createCryptoContext(int32_t* error) {
    SeqParams p{ORV_TYPEOFPARAMS_SEQ, false, nullptr, 0};
    return createCryptoContextByParams(&p, error);
}

ORV_API orv_context* createCryptoContextBySignSeq(const SeqParams*, int32_t* error) {
    not_supported(error);
    return nullptr;
}

ORV_API void destroyCryptoContext(orv_context* context) { release(context, tag_context); }

ORV_API void destroyMemory(orv_context*, void* block, uint32_t) {
    if (block == nullptr) return;
    auto* h = reinterpret_cast<block_header*>(static_cast<std::uint8_t*>(block) - sizeof(block_header));
    if (h->magic != block_magic) std::abort();  // not a block of ours: freeing it would corrupt the heap
    orv::wipe(block, h->size);
    h->magic = 0;
    std::free(h);
}

ORV_API uint8_t* createKkp(orv_context*, const char*, uint32_t* size, int32_t* error) {
    if (size != nullptr) *size = 0;
    not_supported(error);
    return nullptr;
}

ORV_API void Hmac_getData_KeySizes(orv_context*, uint32_t*, uint32_t*, int32_t* error) { not_supported(error); }

// ---------------- Hash ----------------

ORV_API orv_hash* createHashInst(orv_context* context, int32_t algDef, int32_t len, int32_t* error) {
    if (!live(context, tag_context)) { set(error, EINVAL); return nullptr; }
    if (algDef != ORV_HASH_GOST || (len != ORV_HASH_256_BIT && len != ORV_HASH_512_BIT)) {
        set(error, ENOTSUP);
        return nullptr;
    }
    auto* h = new (std::nothrow) orv_hash(len == ORV_HASH_512_BIT);
    set(error, h == nullptr ? ENOMEM : 0);
    return h;
}

ORV_API void deleteHashInst(orv_context*, orv_hash* instance) { release(instance, tag_hash); }

ORV_API void compHash(orv_hash* instance, const uint8_t* data, uint32_t size, uint8_t* out, int32_t* error) {
    if (!live(instance, tag_hash) || out == nullptr || !input_ok(data, size)) { set(error, EINVAL); return; }
    // No instance state is touched: many threads may hash at once.
    if (instance->long_digest) orv::streebog512(byte_span(data, size), out);
    else orv::streebog256(byte_span(data, size), out);
    set(error, 0);
}

ORV_API void compHash_port(orv_hash*, const uint8_t*, uint32_t, uint8_t*, uint32_t, int32_t* error) { not_supported(error); }

ORV_API void updateHash(orv_hash* instance, const uint8_t* data, uint32_t size, int32_t* error) {
    if (!live(instance, tag_hash) || !input_ok(data, size)) { set(error, EINVAL); return; }
    std::lock_guard lock(instance->stream_mutex);
    instance->stream.update(byte_span(data, size));
    set(error, 0);
}

ORV_API void finalResult(orv_hash* instance, uint8_t* out, int32_t* error) {
    if (!live(instance, tag_hash) || out == nullptr) { set(error, EINVAL); return; }
    std::lock_guard lock(instance->stream_mutex);
    instance->stream.digest(out);
    set(error, 0);
}

// ---------------- Random ----------------

ORV_API orv_random* createRandInstance(orv_context* context, int32_t algDef, int32_t* error) {
    if (!live(context, tag_context)) { set(error, EINVAL); return nullptr; }
    if (algDef != ORV_RANDOM_GOSTP1323565_1006_2017) { set(error, ENOTSUP); return nullptr; }
    auto* r = new (std::nothrow) orv_random;
    set(error, r == nullptr ? ENOMEM : 0);
    return r;
}

ORV_API void genRandSeq(orv_context*, orv_random* instance, uint8_t* out, uint32_t size, int32_t* error) {
    if (!live(instance, tag_random) || !input_ok(out, size)) { set(error, EINVAL); return; }
    set(error, orv::random_bytes(out, size));
}

ORV_API void deleteRandInstance(orv_context*, orv_random* instance) { release(instance, tag_random); }

// ---------------- Symmetric ----------------

ORV_API orv_symmetric* sym_createSymAlgInstance(orv_context* context, int32_t algDef, int32_t algMode, int32_t* error) {
    if (!live(context, tag_context)) { set(error, EINVAL); return nullptr; }
    if (algDef != ORV_SYMM_GOST_34_12 || (algMode != ORV_SYMM_ECB && algMode != ORV_SYMM_CBC)) {
        set(error, ENOTSUP);
        return nullptr;
    }
    if (int rc = orv::cipher_init(); rc != 0) { set(error, rc); return nullptr; }
    auto* s = new (std::nothrow) orv_symmetric(algMode == ORV_SYMM_ECB ? orv::cipher_mode::ecb : orv::cipher_mode::cbc);
    set(error, s == nullptr ? ENOMEM : 0);
    return s;
}

namespace {
constexpr std::size_t min_salt = 8;
}

ORV_API orv_symmetric* sym_createSymAlgInstance_pass(orv_context* context, const char* password, uint32_t length,
                                                     const uint8_t* salt, uint32_t saltSize, int32_t* error) {
    if (!live(context, tag_context) || !input_ok(password, length) || salt == nullptr || saltSize < min_salt) {
        set(error, EINVAL);
        return nullptr;
    }
    if (int rc = orv::cipher_init(); rc != 0) { set(error, rc); return nullptr; }
    try {
        orv::secure_bytes kek;
        byte_span pw(reinterpret_cast<const std::uint8_t*>(password), length);
        if (int rc = orv::derive_kek(pw, byte_span(salt, saltSize), orv::kdf_iterations, kek); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        auto s = std::make_unique<orv_symmetric>(orv::cipher_mode::cbc);
        s->key = orv::secure_bytes(kek.first(orv::cipher_key_size));
        if (int rc = s->cipher.set(s->mode, s->key); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        set(error, 0);
        return s.release();
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API void sym_getData(orv_symmetric* instance, SymmAlgData* data, int32_t* error) {
    if (!live(instance, tag_symmetric) || data == nullptr) { set(error, EINVAL); return; }
    data->keySize = orv::cipher_key_size;
    data->blockSize = orv::block_size;
    data->ivSize = instance->mode == orv::cipher_mode::cbc ? orv::block_size : 0;
    set(error, 0);
}

ORV_API void sym_setKey(orv_symmetric* instance, const uint8_t* key, uint32_t size, int32_t* error) {
    if (!live(instance, tag_symmetric) || key == nullptr || size != orv::cipher_key_size) { set(error, EINVAL); return; }
    try {
        orv::secure_bytes k(byte_span(key, size));
        orv::keyed_cipher c;
        if (int rc = c.set(instance->mode, k); rc != 0) { set(error, rc); return; }
        instance->key = std::move(k);
        instance->cipher = std::move(c);
        set(error, 0);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
    }
}

ORV_API uint8_t* sym_getKey(orv_symmetric*, uint32_t* size, int32_t* error) {
    if (size != nullptr) *size = 0;
    not_supported(error);
    return nullptr;
}

ORV_API uint8_t* sym_exportKeyByPass(orv_symmetric* instance, const char* password, uint32_t* size, int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_symmetric) || !password_of(password, pw) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    if (instance->key.empty()) { set(error, ENOKEY); return nullptr; }
    try {
        std::vector<std::uint8_t> blob;
        if (int rc = orv::key_blob_seal(instance->key, pw, blob); rc != 0) { set(error, rc); return nullptr; }
        return give(blob, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API void sym_importKeyByPass(orv_symmetric* instance, const char* password, const uint8_t* block, uint32_t size, int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_symmetric) || !password_of(password, pw) || !input_ok(block, size)) { set(error, EINVAL); return; }
    try {
        orv::secure_bytes key;
        orv::keyed_cipher cipher;
        if (int rc = orv::session_key_open(byte_span(block, size), pw, instance->mode, key, cipher); rc != 0) {
            set(error, rc);
            return;
        }
        instance->key = std::move(key);
        instance->cipher = std::move(cipher);
        set(error, 0);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
    }
}

namespace {

void cipher_call(bool encrypt, orv_symmetric* instance, const uint8_t* in, uint32_t inSize, uint8_t* out,
                 uint32_t outSize, const uint8_t* iv, uint32_t ivSize, int32_t* error) {
    if (!live(instance, tag_symmetric) || !input_ok(in, inSize) || !input_ok(out, outSize)) { set(error, EINVAL); return; }
    if (instance->cipher.empty()) { set(error, ENOKEY); return; }
    if (inSize % orv::block_size != 0 || outSize < inSize) { set(error, EINVAL); return; }
    if (instance->mode == orv::cipher_mode::cbc && (iv == nullptr || ivSize != orv::block_size)) { set(error, EINVAL); return; }
    // In place is fine; a partial overlap is not.
    if (in != out && inSize != 0 && in < out + inSize && out < in + inSize) { set(error, EINVAL); return; }
    set(error, instance->cipher.run(encrypt, iv, in, out, inSize));
}

}  // namespace

ORV_API void sym_encrypt(orv_symmetric* instance, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                         const uint8_t* iv, uint32_t ivSize, int32_t* error) {
    cipher_call(true, instance, in, inSize, out, outSize, iv, ivSize, error);
}

ORV_API void sym_decrypt(orv_symmetric* instance, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                         const uint8_t* iv, uint32_t ivSize, int32_t* error) {
    cipher_call(false, instance, in, inSize, out, outSize, iv, ivSize, error);
}

ORV_API void sym_deleteInst(orv_context*, orv_symmetric* instance) { release(instance, tag_symmetric); }

ORV_API uint8_t* sym_exportKeyByAssymetricEncrypter(orv_symmetric*, orv_asymmetric*, uint32_t* size, int32_t* error) {
    if (size != nullptr) *size = 0;
    not_supported(error);
    return nullptr;
}

ORV_API void sym_importKeyByAssymetricEncrypter(orv_symmetric*, orv_asymmetric*, const uint8_t*, uint32_t, int32_t* error) {
    not_supported(error);
}

ORV_API uint8_t* sym_exportKeyBySymAlg(orv_symmetric*, orv_symmetric*, uint32_t* size, int32_t* error) {
    if (size != nullptr) *size = 0;
    not_supported(error);
    return nullptr;
}

ORV_API void sym_importKeyBySymAlg(orv_symmetric*, orv_symmetric*, const uint8_t*, uint32_t, int32_t* error) { not_supported(error); }

// ---------------- Key exchange ----------------

ORV_API orv_diffhell* DiffieHellman_createDiffHellInst(orv_context* context, int32_t algDef, int32_t* error) {
    if (!live(context, tag_context)) { set(error, EINVAL); return nullptr; }
    if (algDef != ORV_DH_VANTORA) { set(error, ENOTSUP); return nullptr; }
    if (int rc = orv::cipher_init(); rc != 0) { set(error, rc); return nullptr; }
    auto* d = new (std::nothrow) orv_diffhell;
    if (d == nullptr) { set(error, ENOMEM); return nullptr; }
    if (int rc = orv::generate_key(d->exchange.static_key); rc != 0) {
        delete d;
        set(error, rc);
        return nullptr;
    }
    set(error, 0);
    return d;
}

ORV_API void DiffieHellman_deleteDiffHellInst(orv_context*, orv_diffhell* instance) { release(instance, tag_diffhell); }

ORV_API void DiffieHellman_importByPass(orv_diffhell* instance, const uint8_t* container, uint32_t size, const char* password,
                                        int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_diffhell) || !password_of(password, pw) || !input_ok(container, size)) { set(error, EINVAL); return; }
    if (instance->exchange.started()) { set(error, EPROTO); return; }
    try {
        orv::private_key key;
        // A key pair's container is refused before any key derivation.
        if (int rc = orv::container_open(byte_span(container, size), pw, orv::container_dh, key); rc != 0) {
            set(error, rc);
            return;
        }
        instance->exchange.static_key = std::move(key);
        set(error, 0);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
    }
}

ORV_API uint8_t* DiffieHellman_exportByPass(orv_diffhell* instance, const char* password, uint32_t* size, int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_diffhell) || !password_of(password, pw) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    try {
        std::vector<std::uint8_t> c;
        if (int rc = orv::container_seal(orv::container_dh, instance->exchange.static_key, pw, c); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        return give(c, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API uint8_t* DiffieHellman_getAdditionalPrivateParams(orv_diffhell* instance, uint32_t* size, int32_t* error) {
    if (!live(instance, tag_diffhell) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    if (instance->exchange.static_key.empty()) { set(error, ENOKEY); return nullptr; }
    try {
        auto kp = orv::kparam_make(instance->exchange.static_key.pub);
        return give(kp, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API void DiffieHellman_setAdditionalPrivateParams(orv_diffhell* instance, const uint8_t* block, uint32_t size, int32_t* error) {
    if (!live(instance, tag_diffhell) || !input_ok(block, size)) { set(error, EINVAL); return; }
    if (instance->exchange.started()) { set(error, EPROTO); return; }
    orv::public_key pub;
    if (int rc = orv::kparam_parse(byte_span(block, size), pub); rc != 0) { set(error, rc); return; }
    instance->exchange.peer_static = pub;
    set(error, 0);
}

ORV_API uint8_t* DiffieHellman_exportPublicData(orv_diffhell* instance, uint32_t* size, int32_t* error) {
    if (!live(instance, tag_diffhell) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    try {
        auto b = orv::public_block(orv::role_dh, instance->exchange.static_key.pub);
        return give(b, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API void DiffieHellman_importPublicData(orv_diffhell*, const uint8_t*, uint32_t, int32_t* error) { not_supported(error); }

ORV_API uint8_t* DiffieHellman_deriveKeyMaterial(orv_diffhell* instance, const uint8_t* in, uint32_t inSize, uint32_t* outSize,
                                                 int32_t* error, bool* complete) {
    if (complete != nullptr) *complete = false;
    if (outSize != nullptr) *outSize = 0;
    if (!live(instance, tag_diffhell) || outSize == nullptr || complete == nullptr || in == nullptr || inSize == 0) {
        set(error, EINVAL);
        return nullptr;
    }
    try {
        std::vector<std::uint8_t> out;
        bool done = false;
        if (int rc = instance->exchange.step(byte_span(in, inSize), out, done); rc != 0) { set(error, rc); return nullptr; }
        std::uint8_t* result = nullptr;
        if (!out.empty()) {
            result = give(out, outSize, error);
            if (result == nullptr) return nullptr;
        }
        *complete = done;
        set(error, 0);
        return result;
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API uint8_t* DiffieHellman_exportDerivedKeyMaterialByPass(orv_diffhell* instance, const char* password, uint32_t* size,
                                                              int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_diffhell) || !password_of(password, pw) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    if (instance->exchange.current() != orv::vantora::state::complete) { set(error, EPROTO); return nullptr; }
    try {
        std::vector<std::uint8_t> blob;
        if (int rc = orv::key_blob_seal(instance->exchange.session_key(), pw, blob); rc != 0) { set(error, rc); return nullptr; }
        return give(blob, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

// ---------------- Key containers ----------------

ORV_API int32_t KcF_FromBytes(orv_context* context, int32_t conType, const uint8_t* bytes, uint32_t size, orv_container** container) {
    if (container == nullptr) return EINVAL;
    *container = nullptr;
    if (!live(context, tag_context) || !input_ok(bytes, size)) return EINVAL;
    if (conType != ORV_KC_KKP) return ENOTSUP;
    orv::container_view view;
    if (int rc = orv::container_parse(byte_span(bytes, size), view); rc != 0) return rc;
    auto* c = new (std::nothrow) orv_container;
    if (c == nullptr) return ENOMEM;
    c->context = context;
    c->view = view;
    *container = c;
    return 0;
}

ORV_API int32_t KcF_GetPublicParam(orv_container* container, int32_t conType, int32_t dataType, uint8_t** block, uint32_t* size) {
    if (block == nullptr || size == nullptr) return EINVAL;
    *block = nullptr;
    *size = 0;
    if (!live(container, tag_container)) return EINVAL;
    if (conType != ORV_KC_KKP || dataType != ORV_KC_KEY_PUBLIC_DATA) return ENOTSUP;
    try {
        auto b = orv::public_block(container->view.kind == orv::container_dh ? orv::role_dh : orv::role_asym, container->view.pub);
        std::int32_t rc = 0;
        *block = give(b, size, &rc);
        return rc;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

ORV_API int32_t KcF_DeleteContainer(orv_container* container, int32_t conType) {
    if (!live(container, tag_container)) return EINVAL;
    if (conType != ORV_KC_KKP) return ENOTSUP;
    release(container, tag_container);
    return 0;
}

// ---------------- Asymmetric ----------------
// Ciphertext: "OVAE" | version 1 | curve 1 | 0 | 0 | UKM (16) | IV (16) | CBC ciphertext | MAC (32).

namespace {

constexpr std::size_t ae_head = 8, ae_ukm = 16, ae_iv = 16, ae_mac = 32;
constexpr std::size_t ae_max_plain = 4096;
constexpr const char ae_tag[4] = {'O', 'V', 'A', 'E'};

// Encryption and MAC keys from the VKO secret, bound to both public keys.
int ae_keys(const orv::private_key& own, const orv::public_key& peer, const orv::public_key& sender,
            const orv::public_key& recipient, byte_span ukm, orv::secure_bytes& keys) {
    orv::secure_bytes z(orv::streebog256_size);
    if (int rc = orv::vko256(own, peer, ukm, z.data()); rc != 0) return rc;
    static constexpr char label[] = "OVAE keys";
    orv::secure_bytes k(orv::streebog512_size);
    orv::hmac_streebog512(z, {byte_span(reinterpret_cast<const std::uint8_t*>(label), sizeof label - 1), byte_span(sender.xy),
                              byte_span(recipient.xy)},
                          k.data());
    keys = std::move(k);
    return 0;
}

}  // namespace

ORV_API orv_asymmetric* createAsymmetricContext(orv_context* context, int32_t algDef, int32_t* error) {
    if (!live(context, tag_context)) { set(error, EINVAL); return nullptr; }
    if (algDef != ORV_ASYMM_VKO_GOSTR3410) { set(error, ENOTSUP); return nullptr; }
    if (int rc = orv::cipher_init(); rc != 0) { set(error, rc); return nullptr; }
    auto* a = new (std::nothrow) orv_asymmetric;
    if (a == nullptr) { set(error, ENOMEM); return nullptr; }
    if (int rc = orv::generate_key(a->key); rc != 0) {
        delete a;
        set(error, rc);
        return nullptr;
    }
    set(error, 0);
    return a;
}

ORV_API void destroyAsymmetricContext(orv_context*, orv_asymmetric* instance) { release(instance, tag_asymmetric); }

ORV_API uint8_t* asymm_exportKeyByPass(orv_asymmetric* instance, const char* password, uint32_t* size, int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_asymmetric) || !password_of(password, pw) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    if (instance->exchange_key) { set(error, EINVAL); return nullptr; }
    try {
        std::vector<std::uint8_t> c;
        if (int rc = orv::container_seal(orv::container_asym, instance->key, pw, c); rc != 0) { set(error, rc); return nullptr; }
        return give(c, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API void asymm_importKeyByPass(orv_asymmetric* instance, const uint8_t* container, uint32_t size, const char* password,
                                   int32_t* error) {
    byte_span pw;
    if (!live(instance, tag_asymmetric) || !password_of(password, pw) || !input_ok(container, size)) { set(error, EINVAL); return; }
    try {
        orv::container_view view;
        if (int rc = orv::container_parse(byte_span(container, size), view); rc != 0) { set(error, rc); return; }
        orv::private_key key;
        if (int rc = orv::container_open(byte_span(container, size), pw, view.kind, key); rc != 0) { set(error, rc); return; }
        instance->key = std::move(key);
        instance->exchange_key = view.kind == orv::container_dh;
        set(error, 0);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
    }
}

ORV_API uint8_t* exportPublicData(orv_asymmetric* instance, bool flag, uint32_t* size, int32_t* error) {
    if (!live(instance, tag_asymmetric) || size == nullptr) { set(error, EINVAL); return nullptr; }
    *size = 0;
    // A key-exchange key is no sender, and its own block says what it is.
    if (instance->exchange_key && !flag) { set(error, EINVAL); return nullptr; }
    try {
        const std::uint8_t role = instance->exchange_key ? orv::role_dh : flag ? orv::role_asym : orv::role_sender;
        auto b = orv::public_block(role, instance->key.pub);
        return give(b, size, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API void importPublicData(orv_asymmetric* instance, const uint8_t* data, uint32_t size, int32_t* error) {
    if (!live(instance, tag_asymmetric) || !input_ok(data, size)) { set(error, EINVAL); return; }
    orv::public_key pub;
    if (int rc = orv::public_block_parse(byte_span(data, size), pub); rc != 0) { set(error, rc); return; }
    instance->peer = pub;
    set(error, 0);
}

ORV_API uint8_t* encrypt(orv_asymmetric* instance, const uint8_t* data, uint32_t size, uint32_t* outSize, int32_t* error) {
    if (outSize != nullptr) *outSize = 0;
    if (!live(instance, tag_asymmetric) || outSize == nullptr || !input_ok(data, size)) { set(error, EINVAL); return nullptr; }
    if (size > ae_max_plain) { set(error, EMSGSIZE); return nullptr; }
    if (instance->exchange_key) { set(error, EINVAL); return nullptr; }
    if (!instance->peer) { set(error, ENOKEY); return nullptr; }
    try {
        std::size_t padded = (2 + size + orv::block_size - 1) / orv::block_size * orv::block_size;
        std::vector<std::uint8_t> out(ae_head + ae_ukm + ae_iv + padded + ae_mac);
        std::memcpy(out.data(), ae_tag, 4);
        out[4] = 1;
        out[5] = 1;
        std::uint8_t* ukm = &out[ae_head];
        std::uint8_t* iv = ukm + ae_ukm;
        std::uint8_t* ct = iv + ae_iv;
        if (int rc = orv::random_bytes(ukm, ae_ukm + ae_iv); rc != 0) { set(error, rc); return nullptr; }
        orv::secure_bytes keys;
        if (int rc = ae_keys(instance->key, *instance->peer, instance->key.pub, *instance->peer, byte_span(ukm, ae_ukm), keys); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        orv::secure_bytes plain(padded);
        plain[0] = static_cast<std::uint8_t>(size & 0xff);
        plain[1] = static_cast<std::uint8_t>(size >> 8);
        if (size != 0) std::memcpy(plain.data() + 2, data, size);
        if (int rc = orv::cipher_run(orv::cipher_mode::cbc, true, keys.first(32), iv, plain.data(), ct, padded); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        orv::hmac_streebog256(keys.sub(32, 32), {byte_span(out.data(), ae_head + ae_ukm + ae_iv + padded)}, ct + padded);
        return give(out, outSize, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}

ORV_API uint8_t* decrypt(orv_asymmetric* instance, const uint8_t* data, uint32_t size, uint32_t* outSize, int32_t* error) {
    if (outSize != nullptr) *outSize = 0;
    if (!live(instance, tag_asymmetric) || outSize == nullptr || !input_ok(data, size)) { set(error, EINVAL); return nullptr; }
    if (!instance->peer) { set(error, ENOKEY); return nullptr; }
    constexpr std::size_t fixed = ae_head + ae_ukm + ae_iv + ae_mac;
    if (size < fixed + orv::block_size || (size - fixed) % orv::block_size != 0 || std::memcmp(data, ae_tag, 4) != 0 ||
        data[4] != 1 || data[5] != 1 || data[6] != 0 || data[7] != 0) {
        set(error, EBADMSG);
        return nullptr;
    }
    try {
        std::size_t padded = size - fixed;
        const std::uint8_t* ukm = data + ae_head;
        const std::uint8_t* iv = ukm + ae_ukm;
        const std::uint8_t* ct = iv + ae_iv;
        orv::secure_bytes keys;
        if (int rc = ae_keys(instance->key, *instance->peer, *instance->peer, instance->key.pub, byte_span(ukm, ae_ukm), keys); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        std::uint8_t mac[ae_mac];
        orv::hmac_streebog256(keys.sub(32, 32), {byte_span(data, size - ae_mac)}, mac);
        if (!orv::equal_ct(mac, byte_span(ct + padded, ae_mac))) { set(error, EBADMSG); return nullptr; }
        orv::secure_bytes plain(padded);
        if (int rc = orv::cipher_run(orv::cipher_mode::cbc, false, keys.first(32), iv, ct, plain.data(), padded); rc != 0) {
            set(error, rc);
            return nullptr;
        }
        std::size_t n = plain[0] | (static_cast<std::size_t>(plain[1]) << 8);
        if (n + 2 > padded || padded - (n + 2) >= orv::block_size) { set(error, EBADMSG); return nullptr; }
        return give(plain.sub(2, n), outSize, error);
    } catch (const std::bad_alloc&) {
        set(error, ENOMEM);
        return nullptr;
    }
}
