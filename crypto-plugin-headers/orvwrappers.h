// C++ wrappers over the crypto plug-in's entry points, one class per family. Each resolves every
// name of its family with dlsym when it is set up and, as owner, creates and later releases its
// plug-in instance. Failures to resolve or to create are raised here, once, as the coded error
// (internal, code 12 "Cryptoplugin error (%d)") with the error number (never 0) or the plug-in's
// error code; no caller sees a bare int.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// glibc may declare an unrelated encrypt(); the asymmetric pair is reached through pointer types.
#ifndef ORVCRYPTO_NO_ENCRYPT_PROTOTYPES
#define ORVCRYPTO_NO_ENCRYPT_PROTOTYPES
#endif
#include "crypto-plugin-headers/orvcrypto.h"
#include "libcommon/core/qxls_exception.h"

enum class TypeOfParams : std::int32_t { seq = 0, signSeq = 1, cont = 2 };
enum class HashAlgDef : std::int32_t { gost = 0 };
enum class HashLen : std::int32_t { hash_256_bit = 0, hash_512_bit = 1 };
enum class SymmAlgDef : std::int32_t { Gost_34_12 = 0 };
enum class SymmAlgMode : std::int32_t { ecb = 0, cbc = 1, OMAC = 2, cfb = 3 };
enum class RandomAlgDef : std::int32_t { GostP1323565_1006_2017 = 0 };
enum class DiffieHellmanAlgDef : std::int32_t { Vantora = 0 };
enum class AsymmetricAlgDef : std::int32_t { Vko_Gostr3410 = 0 };
enum class KeyContainerType : std::int32_t { kkp = 0 };
enum class KeyContainerData : std::int32_t { keyPublicData = 0, guid = 1, expTimePeriod = 2, _max = 3 };

namespace orv_detail {

template <typename E>
constexpr std::int32_t value(E e) {
    return static_cast<std::int32_t>(e);
}

// The one place a plug-in number becomes the coded error.
[[noreturn]] inline void fail(int number) {
    qx::qxls_exception::throw_exception(qx::e_internal, qx::exception_codes::cryptoplugin_error, true, QX_FILE, __LINE__, number);
}

// Looks Name up in the library: 0, or the error number of an unresolved name (ENOENT when the
// loader left errno at 0). A null handle would search the whole process, so it is refused.
template <typename Fn>
int try_resolve(void* lib, const char* name, Fn& out) noexcept {
    if (lib == nullptr) return EINVAL;
    errno = 0;
    void* p = ::dlsym(lib, name);
    if (p == nullptr) {
        const int e = errno;
        return e != 0 ? e : ENOENT;
    }
    out = reinterpret_cast<Fn>(p);
    return 0;
}

template <typename Fn>
void resolve(void* lib, const char* name, Fn& out) {
    if (int e = try_resolve(lib, name, out); e != 0) fail(e);
}

// A creation that returns nothing is a failure even when the plug-in left its code at 0.
inline int creation_error(const void* instance, std::int32_t error) noexcept {
    if (error != 0) return error;
    return instance == nullptr ? EINVAL : 0;
}

inline void check_created(const void* instance, std::int32_t error) {
    if (int e = creation_error(instance, error); e != 0) fail(e);
}

}  // namespace orv_detail

#define ORV_FN(name) decltype(&::name) name = nullptr
#define ORV_RESOLVE(name) orv_detail::resolve(libH, #name, name)

// One block returned by the plug-in; released with destroyMemory when the owner goes.
class LibMemoryOwner {
public:
    using destroy_fn = decltype(&::destroyMemory);

    LibMemoryOwner(destroy_fn destroy, orv_context* context, void* block, std::uint32_t size)
        : ptr_raw(block), sizeOfMem(size), func_destroyMemory(destroy), cryptoContext(context) {}
    ~LibMemoryOwner() { release(); }
    LibMemoryOwner(const LibMemoryOwner&) = delete;
    LibMemoryOwner& operator=(const LibMemoryOwner&) = delete;
    LibMemoryOwner(LibMemoryOwner&& other) noexcept
        : ptr_raw(std::exchange(other.ptr_raw, nullptr)), sizeOfMem(std::exchange(other.sizeOfMem, 0)),
          func_destroyMemory(other.func_destroyMemory), cryptoContext(other.cryptoContext) {}
    LibMemoryOwner& operator=(LibMemoryOwner&&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(ptr_raw); }
    std::uint32_t size() const { return sizeOfMem; }
    bool empty() const { return ptr_raw == nullptr; }
    template <typename Bytes = std::vector<unsigned char>>
    Bytes copy() const {
        if (ptr_raw == nullptr) return Bytes();
        return Bytes(data(), data() + sizeOfMem);
    }

    void* ptr_raw = nullptr;
    std::uint32_t sizeOfMem = 0;
    destroy_fn func_destroyMemory = nullptr;
    orv_context* cryptoContext = nullptr;

private:
    void release() noexcept {
        if (ptr_raw != nullptr && func_destroyMemory != nullptr) func_destroyMemory(cryptoContext, ptr_raw, sizeOfMem);
        ptr_raw = nullptr;
    }
};

class Hash {
public:
    Hash(void* lib, orv_context* context, HashAlgDef alg, HashLen length, bool owner)
        : isOwner(owner), cryptoContext(context), algDef(alg), len(length), libH(lib) {}
    // Argument order of the key-container file code.
    Hash(bool owner, HashLen length, HashAlgDef alg, orv_context* context, void* lib)
        : Hash(lib, context, alg, length, owner) {}
    ~Hash() {
        if (isInit && isOwner && hashInst != nullptr) deleteHashInst(cryptoContext, hashInst);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Resolves the names unless they were copied in already (see copy_entries).
    void init() {
        if (finalResult == nullptr) resolve_all();
        if (isOwner) {
            std::int32_t error = 0;
            orv_hash* inst = createHashInst(cryptoContext, orv_detail::value(algDef), orv_detail::value(len), &error);
            orv_detail::check_created(inst, error);
            hashInst = inst;
        }
        isInit = true;
    }
    void resolve_all() {
        ORV_RESOLVE(createHashInst);
        ORV_RESOLVE(deleteHashInst);
        ORV_RESOLVE(compHash);
        ORV_RESOLVE(compHash_port);
        ORV_RESOLVE(updateHash);
        ORV_RESOLVE(finalResult);
    }
    // Takes the resolved names of another wrapper of the same library.
    void copy_entries(const Hash& o) {
        createHashInst = o.createHashInst;
        deleteHashInst = o.deleteHashInst;
        compHash = o.compHash;
        compHash_port = o.compHash_port;
        updateHash = o.updateHash;
        finalResult = o.finalResult;
    }
    std::size_t digest_size() const { return len == HashLen::hash_512_bit ? 64 : 32; }

    ORV_FN(createHashInst);
    ORV_FN(deleteHashInst);
    ORV_FN(compHash);
    ORV_FN(compHash_port);
    ORV_FN(updateHash);
    ORV_FN(finalResult);
    bool isInit = false;
    bool isOwner = false;
    orv_context* cryptoContext = nullptr;
    orv_hash* hashInst = nullptr;
    HashAlgDef algDef = HashAlgDef::gost;
    HashLen len = HashLen::hash_512_bit;
    const std::uint8_t* key = nullptr;
    std::uint32_t lenOfKey = 0;
    void* libH = nullptr;
};

class Symmetric {
public:
    Symmetric(void* lib, orv_context* context, SymmAlgDef alg, SymmAlgMode mode, bool owner)
        : isOwner(owner), cryptoContext(context), algDef(alg), algMode(mode), libH(lib) {}
    // Argument order of the key-container file code: the block cipher in CBC.
    Symmetric(bool owner, orv_context* context, void* lib)
        : Symmetric(lib, context, SymmAlgDef::Gost_34_12, SymmAlgMode::cbc, owner) {}
    ~Symmetric() {
        if (isInit && isOwner && symmInst != nullptr) {
            isInit = false;
            sym_deleteInst(cryptoContext, symmInst);
        }
    }
    Symmetric(const Symmetric&) = delete;
    Symmetric& operator=(const Symmetric&) = delete;

    void loadFunctions() {
        ORV_RESOLVE(sym_getKey);
        ORV_RESOLVE(sym_createSymAlgInstance_pass);
        ORV_RESOLVE(sym_getData);
        ORV_RESOLVE(sym_createSymAlgInstance);
        ORV_RESOLVE(sym_deleteInst);
        ORV_RESOLVE(sym_setKey);
        ORV_RESOLVE(sym_encrypt);
        ORV_RESOLVE(sym_decrypt);
        ORV_RESOLVE(sym_exportKeyByPass);
        ORV_RESOLVE(sym_importKeyByPass);
        ORV_RESOLVE(sym_exportKeyByAssymetricEncrypter);
        ORV_RESOLVE(sym_importKeyByAssymetricEncrypter);
        ORV_RESOLVE(sym_exportKeyBySymAlg);
        ORV_RESOLVE(sym_importKeyBySymAlg);
    }
    // Takes the resolved names of another wrapper of the same library; init then resolves nothing.
    void copy_entries(const Symmetric& o) {
        sym_getKey = o.sym_getKey;
        sym_createSymAlgInstance_pass = o.sym_createSymAlgInstance_pass;
        sym_getData = o.sym_getData;
        sym_createSymAlgInstance = o.sym_createSymAlgInstance;
        sym_deleteInst = o.sym_deleteInst;
        sym_setKey = o.sym_setKey;
        sym_encrypt = o.sym_encrypt;
        sym_decrypt = o.sym_decrypt;
        sym_exportKeyByPass = o.sym_exportKeyByPass;
        sym_importKeyByPass = o.sym_importKeyByPass;
        sym_exportKeyByAssymetricEncrypter = o.sym_exportKeyByAssymetricEncrypter;
        sym_importKeyByAssymetricEncrypter = o.sym_importKeyByAssymetricEncrypter;
        sym_exportKeyBySymAlg = o.sym_exportKeyBySymAlg;
        sym_importKeyBySymAlg = o.sym_importKeyBySymAlg;
    }
    // A keyless instance of algDef/algMode; data_ is read from it.
    void init() {
        if (sym_deleteInst == nullptr) loadFunctions();
        if (isOwner) {
            std::int32_t error = 0;
            orv_symmetric* inst =
                sym_createSymAlgInstance(cryptoContext, orv_detail::value(algDef), orv_detail::value(algMode), &error);
            adopt(inst, error);
        }
        isInit = true;
    }
    // An instance keyed from a password and a salt.
    void init(const char* password, std::uint32_t length, const std::uint8_t* salt, std::uint32_t saltSize) {
        if (sym_deleteInst == nullptr) loadFunctions();
        std::int32_t error = 0;
        orv_symmetric* inst = sym_createSymAlgInstance_pass(cryptoContext, password, length, salt, saltSize, &error);
        adopt(inst, error);
        isInit = true;
    }

    ORV_FN(sym_getKey);
    ORV_FN(sym_createSymAlgInstance_pass);
    ORV_FN(sym_getData);
    ORV_FN(sym_createSymAlgInstance);
    ORV_FN(sym_deleteInst);
    ORV_FN(sym_setKey);
    ORV_FN(sym_encrypt);
    ORV_FN(sym_decrypt);
    ORV_FN(sym_exportKeyByPass);
    ORV_FN(sym_importKeyByPass);
    ORV_FN(sym_exportKeyByAssymetricEncrypter);
    ORV_FN(sym_importKeyByAssymetricEncrypter);
    ORV_FN(sym_exportKeyBySymAlg);
    ORV_FN(sym_importKeyBySymAlg);
    bool isInit = false;
    bool isOwner = false;
    orv_context* cryptoContext = nullptr;
    orv_symmetric* symmInst = nullptr;
    SymmAlgDef algDef = SymmAlgDef::Gost_34_12;
    SymmAlgMode algMode = SymmAlgMode::cbc;
    SymmAlgData data_{};
    void* libH = nullptr;

private:
    // Takes the new instance (released by the destructor from here on), then reads its data.
    void adopt(orv_symmetric* inst, std::int32_t error) {
        orv_detail::check_created(inst, error);
        symmInst = inst;
        isOwner = true;
        isInit = true;
        std::int32_t data_error = 0;
        sym_getData(symmInst, &data_, &data_error);
        if (data_error != 0) orv_detail::fail(data_error);
    }
};

class Random {
public:
    Random(void* lib, orv_context* context, RandomAlgDef alg, bool owner)
        : isOwner(owner), cryptoContext(context), algDef(alg), libH(lib) {}
    ~Random() {
        if (isInit && isOwner && randInstance != nullptr) deleteRandInstance(cryptoContext, randInstance);
    }
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // Resolves the names unless they were copied in already (see copy_entries).
    void init() {
        if (genRandSeq == nullptr) resolve_all();
        if (isOwner) {
            std::int32_t error = 0;
            orv_random* inst = createRandInstance(cryptoContext, orv_detail::value(algDef), &error);
            orv_detail::check_created(inst, error);
            randInstance = inst;
        }
        isInit = true;
    }

    void resolve_all() {
        ORV_RESOLVE(createRandInstance);
        ORV_RESOLVE(deleteRandInstance);
        ORV_RESOLVE(genRandSeq);
    }
    void copy_entries(const Random& o) {
        createRandInstance = o.createRandInstance;
        deleteRandInstance = o.deleteRandInstance;
        genRandSeq = o.genRandSeq;
    }

    ORV_FN(createRandInstance);
    ORV_FN(deleteRandInstance);
    ORV_FN(genRandSeq);
    bool isInit = false;
    bool isOwner = false;
    orv_context* cryptoContext = nullptr;
    orv_random* randInstance = nullptr;
    RandomAlgDef algDef = RandomAlgDef::GostP1323565_1006_2017;
    void* libH = nullptr;
};

class DiffieHellman {
public:
    DiffieHellman(void* lib, orv_context* context, DiffieHellmanAlgDef alg, bool owner)
        : isOwner(owner), cryptoContext(context), algDef(alg), libH(lib) {}
    ~DiffieHellman() {
        if (isInit && isOwner && diffHellInst != nullptr) DiffieHellman_deleteDiffHellInst(cryptoContext, diffHellInst);
    }
    DiffieHellman(const DiffieHellman&) = delete;
    DiffieHellman& operator=(const DiffieHellman&) = delete;

    void init() {
        ORV_RESOLVE(DiffieHellman_createDiffHellInst);
        ORV_RESOLVE(DiffieHellman_deleteDiffHellInst);
        ORV_RESOLVE(DiffieHellman_importByPass);
        ORV_RESOLVE(DiffieHellman_exportByPass);
        ORV_RESOLVE(DiffieHellman_importPublicData);
        ORV_RESOLVE(DiffieHellman_exportPublicData);
        ORV_RESOLVE(DiffieHellman_deriveKeyMaterial);
        ORV_RESOLVE(DiffieHellman_exportDerivedKeyMaterialByPass);
        ORV_RESOLVE(DiffieHellman_getAdditionalPrivateParams);
        ORV_RESOLVE(DiffieHellman_setAdditionalPrivateParams);
        if (isOwner) {
            std::int32_t error = 0;
            orv_diffhell* inst = DiffieHellman_createDiffHellInst(cryptoContext, orv_detail::value(algDef), &error);
            orv_detail::check_created(inst, error);
            diffHellInst = inst;
        }
        isInit = true;
    }

    ORV_FN(DiffieHellman_createDiffHellInst);
    ORV_FN(DiffieHellman_deleteDiffHellInst);
    ORV_FN(DiffieHellman_importByPass);
    ORV_FN(DiffieHellman_exportByPass);
    ORV_FN(DiffieHellman_importPublicData);
    ORV_FN(DiffieHellman_exportPublicData);
    ORV_FN(DiffieHellman_deriveKeyMaterial);
    ORV_FN(DiffieHellman_exportDerivedKeyMaterialByPass);
    ORV_FN(DiffieHellman_getAdditionalPrivateParams);
    ORV_FN(DiffieHellman_setAdditionalPrivateParams);
    bool isInit = false;
    bool isOwner = false;
    orv_context* cryptoContext = nullptr;
    orv_diffhell* diffHellInst = nullptr;
    DiffieHellmanAlgDef algDef = DiffieHellmanAlgDef::Vantora;
    void* libH = nullptr;
};

class KeyContainer {
public:
    KeyContainer(void* lib, orv_context* context, KeyContainerType type, bool owner)
        : isOwner(owner), cryptoContext(context), conType(type), libH(lib) {}
    ~KeyContainer() {
        if (isInit && isOwner && containerInstance != nullptr) KcF_DeleteContainer(containerInstance, orv_detail::value(conType));
    }
    KeyContainer(const KeyContainer&) = delete;
    KeyContainer& operator=(const KeyContainer&) = delete;

    void loadFunctions() {
        ORV_RESOLVE(KcF_FromBytes);
        ORV_RESOLVE(KcF_GetPublicParam);
        ORV_RESOLVE(KcF_DeleteContainer);
        ORV_RESOLVE(destroyMemory);
    }
    // Parses a container; a refused one raises the returned status.
    void init(const std::uint8_t* bytes, std::uint32_t size) {
        if (KcF_DeleteContainer == nullptr) loadFunctions();
        orv_container* inst = nullptr;
        const std::int32_t status = KcF_FromBytes(cryptoContext, orv_detail::value(conType), bytes, size, &inst);
        orv_detail::check_created(inst, status);
        containerInstance = inst;
        isOwner = true;
        isInit = true;
    }

    ORV_FN(KcF_FromBytes);
    ORV_FN(KcF_GetPublicParam);
    ORV_FN(KcF_DeleteContainer);
    ORV_FN(destroyMemory);
    bool isInit = false;
    bool isOwner = false;
    orv_context* cryptoContext = nullptr;
    orv_container* containerInstance = nullptr;
    KeyContainerType conType = KeyContainerType::kkp;
    void* libH = nullptr;
};

class Asymmetric {
public:
    Asymmetric(void* lib, orv_context* context, AsymmetricAlgDef alg, bool owner)
        : isOwner(owner), cryptoContext(context), algDef(alg), libH(lib) {}
    ~Asymmetric() {
        if (isInit && isOwner && asymmInst != nullptr) destroyAsymmetricContext(cryptoContext, asymmInst);
    }
    Asymmetric(const Asymmetric&) = delete;
    Asymmetric& operator=(const Asymmetric&) = delete;

    void init() {
        ORV_RESOLVE(asymm_exportKeyByPass);
        ORV_RESOLVE(asymm_importKeyByPass);
        ORV_RESOLVE(decrypt);
        ORV_RESOLVE(encrypt);
        ORV_RESOLVE(exportPublicData);
        ORV_RESOLVE(importPublicData);
        ORV_RESOLVE(destroyAsymmetricContext);
        ORV_RESOLVE(createAsymmetricContext);
        if (isOwner) {
            std::int32_t error = 0;
            orv_asymmetric* inst = createAsymmetricContext(cryptoContext, orv_detail::value(algDef), &error);
            orv_detail::check_created(inst, error);
            asymmInst = inst;
        }
        isInit = true;
    }

    ORV_FN(asymm_exportKeyByPass);
    ORV_FN(asymm_importKeyByPass);
    orv_decrypt_fn decrypt = nullptr;
    orv_encrypt_fn encrypt = nullptr;
    ORV_FN(exportPublicData);
    ORV_FN(importPublicData);
    ORV_FN(destroyAsymmetricContext);
    ORV_FN(createAsymmetricContext);
    bool isInit = false;
    bool isOwner = false;
    orv_context* cryptoContext = nullptr;
    orv_asymmetric* asymmInst = nullptr;
    AsymmetricAlgDef algDef = AsymmetricAlgDef::Vko_Gostr3410;
    void* libH = nullptr;
};

#undef ORV_FN
#undef ORV_RESOLVE
