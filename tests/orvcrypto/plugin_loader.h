// Loads the built liborvcrypto.so with dlopen from $QX_PLUGIN_DIR and resolves its entry points,
// so the tests exercise the real library through its real exports.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto-plugin-headers/orvcrypto.h"

namespace orvtest {

using bytes = std::vector<std::uint8_t>;

inline bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline std::string plugin_path() {
    const char* dir = std::getenv("QX_PLUGIN_DIR");
#ifdef ORVTEST_PLUGIN_DIR
    if (dir == nullptr || *dir == 0) dir = ORVTEST_PLUGIN_DIR;  // the build's own lib/
#endif
    return std::string(dir != nullptr ? dir : ".") + "/liborvcrypto.so";
}

#define ORVTEST_FN(name) decltype(&::name) name = nullptr
#define ORVTEST_RESOLVE(name) name = reinterpret_cast<decltype(name)>(resolve(#name))

struct plugin {
    void* handle = nullptr;
    ORVTEST_FN(createCryptoContextByParams);
    ORVTEST_FN(createCryptoContext);
    ORVTEST_FN(createCryptoContextBySignSeq);
    ORVTEST_FN(destroyCryptoContext);
    ORVTEST_FN(destroyMemory);
    ORVTEST_FN(createKkp);
    ORVTEST_FN(Hmac_getData_KeySizes);
    ORVTEST_FN(createHashInst);
    ORVTEST_FN(deleteHashInst);
    ORVTEST_FN(compHash);
    ORVTEST_FN(compHash_port);
    ORVTEST_FN(updateHash);
    ORVTEST_FN(finalResult);
    ORVTEST_FN(createRandInstance);
    ORVTEST_FN(genRandSeq);
    ORVTEST_FN(deleteRandInstance);
    ORVTEST_FN(sym_createSymAlgInstance);
    ORVTEST_FN(sym_createSymAlgInstance_pass);
    ORVTEST_FN(sym_getData);
    ORVTEST_FN(sym_setKey);
    ORVTEST_FN(sym_getKey);
    ORVTEST_FN(sym_exportKeyByPass);
    ORVTEST_FN(sym_importKeyByPass);
    ORVTEST_FN(sym_encrypt);
    ORVTEST_FN(sym_decrypt);
    ORVTEST_FN(sym_deleteInst);
    ORVTEST_FN(sym_exportKeyByAssymetricEncrypter);
    ORVTEST_FN(sym_importKeyByAssymetricEncrypter);
    ORVTEST_FN(sym_exportKeyBySymAlg);
    ORVTEST_FN(sym_importKeyBySymAlg);
    ORVTEST_FN(DiffieHellman_createDiffHellInst);
    ORVTEST_FN(DiffieHellman_deleteDiffHellInst);
    ORVTEST_FN(DiffieHellman_importByPass);
    ORVTEST_FN(DiffieHellman_exportByPass);
    ORVTEST_FN(DiffieHellman_getAdditionalPrivateParams);
    ORVTEST_FN(DiffieHellman_setAdditionalPrivateParams);
    ORVTEST_FN(DiffieHellman_exportPublicData);
    ORVTEST_FN(DiffieHellman_importPublicData);
    ORVTEST_FN(DiffieHellman_deriveKeyMaterial);
    ORVTEST_FN(DiffieHellman_exportDerivedKeyMaterialByPass);
    ORVTEST_FN(KcF_FromBytes);
    ORVTEST_FN(KcF_GetPublicParam);
    ORVTEST_FN(KcF_DeleteContainer);
    ORVTEST_FN(createAsymmetricContext);
    ORVTEST_FN(destroyAsymmetricContext);
    ORVTEST_FN(asymm_exportKeyByPass);
    ORVTEST_FN(asymm_importKeyByPass);
    ORVTEST_FN(exportPublicData);
    ORVTEST_FN(importPublicData);
    ORVTEST_FN(encrypt);
    ORVTEST_FN(decrypt);
    orv_context* ctx = nullptr;

    void* resolve(const char* name) {
        void* p = dlsym(handle, name);
        if (p == nullptr) throw std::runtime_error(std::string("unresolved ") + name);
        return p;
    }

    plugin() {
        handle = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        ORVTEST_RESOLVE(createCryptoContextByParams);
        ORVTEST_RESOLVE(createCryptoContext);
        ORVTEST_RESOLVE(createCryptoContextBySignSeq);
        ORVTEST_RESOLVE(destroyCryptoContext);
        ORVTEST_RESOLVE(destroyMemory);
        ORVTEST_RESOLVE(createKkp);
        ORVTEST_RESOLVE(Hmac_getData_KeySizes);
        ORVTEST_RESOLVE(createHashInst);
        ORVTEST_RESOLVE(deleteHashInst);
        ORVTEST_RESOLVE(compHash);
        ORVTEST_RESOLVE(compHash_port);
        ORVTEST_RESOLVE(updateHash);
        ORVTEST_RESOLVE(finalResult);
        ORVTEST_RESOLVE(createRandInstance);
        ORVTEST_RESOLVE(genRandSeq);
        ORVTEST_RESOLVE(deleteRandInstance);
        ORVTEST_RESOLVE(sym_createSymAlgInstance);
        ORVTEST_RESOLVE(sym_createSymAlgInstance_pass);
        ORVTEST_RESOLVE(sym_getData);
        ORVTEST_RESOLVE(sym_setKey);
        ORVTEST_RESOLVE(sym_getKey);
        ORVTEST_RESOLVE(sym_exportKeyByPass);
        ORVTEST_RESOLVE(sym_importKeyByPass);
        ORVTEST_RESOLVE(sym_encrypt);
        ORVTEST_RESOLVE(sym_decrypt);
        ORVTEST_RESOLVE(sym_deleteInst);
        ORVTEST_RESOLVE(sym_exportKeyByAssymetricEncrypter);
        ORVTEST_RESOLVE(sym_importKeyByAssymetricEncrypter);
        ORVTEST_RESOLVE(sym_exportKeyBySymAlg);
        ORVTEST_RESOLVE(sym_importKeyBySymAlg);
        ORVTEST_RESOLVE(DiffieHellman_createDiffHellInst);
        ORVTEST_RESOLVE(DiffieHellman_deleteDiffHellInst);
        ORVTEST_RESOLVE(DiffieHellman_importByPass);
        ORVTEST_RESOLVE(DiffieHellman_exportByPass);
        ORVTEST_RESOLVE(DiffieHellman_getAdditionalPrivateParams);
        ORVTEST_RESOLVE(DiffieHellman_setAdditionalPrivateParams);
        ORVTEST_RESOLVE(DiffieHellman_exportPublicData);
        ORVTEST_RESOLVE(DiffieHellman_importPublicData);
        ORVTEST_RESOLVE(DiffieHellman_deriveKeyMaterial);
        ORVTEST_RESOLVE(DiffieHellman_exportDerivedKeyMaterialByPass);
        ORVTEST_RESOLVE(KcF_FromBytes);
        ORVTEST_RESOLVE(KcF_GetPublicParam);
        ORVTEST_RESOLVE(KcF_DeleteContainer);
        ORVTEST_RESOLVE(createAsymmetricContext);
        ORVTEST_RESOLVE(destroyAsymmetricContext);
        ORVTEST_RESOLVE(asymm_exportKeyByPass);
        ORVTEST_RESOLVE(asymm_importKeyByPass);
        ORVTEST_RESOLVE(exportPublicData);
        ORVTEST_RESOLVE(importPublicData);
        ORVTEST_RESOLVE(encrypt);
        ORVTEST_RESOLVE(decrypt);
        std::uint8_t seed[32] = {1, 2, 3};
        SeqParams params{ORV_TYPEOFPARAMS_SEQ, false, seed, sizeof seed};
        std::int32_t err = -1;
        ctx = createCryptoContextByParams(&params, &err);
        if (ctx == nullptr || err != 0) throw std::runtime_error("no crypto context: " + std::to_string(err));
    }

    ~plugin() {
        destroyCryptoContext(ctx);
        // The library stays loaded, as the server keeps it.
    }

    plugin(const plugin&) = delete;
    plugin& operator=(const plugin&) = delete;

    // Copies a returned block and releases it.
    // size by reference: read after the call that fills it, whatever the argument order.
    bytes take(std::uint8_t* block, const std::uint32_t& size) {
        if (block == nullptr) return {};
        bytes out(block, block + size);
        destroyMemory(ctx, block, size);
        return out;
    }

    static plugin& get() {
        static plugin* p = new plugin;
        return *p;
    }
};

// A Vantora instance with the helpers the tests need.
struct dh {
    plugin& p;
    orv_diffhell* inst = nullptr;
    explicit dh(plugin& pl) : p(pl) {
        std::int32_t err = -1;
        inst = p.DiffieHellman_createDiffHellInst(p.ctx, ORV_DH_VANTORA, &err);
        if (inst == nullptr || err != 0) throw std::runtime_error("no dh instance");
    }
    ~dh() { p.DiffieHellman_deleteDiffHellInst(p.ctx, inst); }
    dh(const dh&) = delete;
    dh& operator=(const dh&) = delete;

    int import_kkp(const bytes& kkp, const char* password) {
        std::int32_t err = -1;
        p.DiffieHellman_importByPass(inst, kkp.data(), static_cast<std::uint32_t>(kkp.size()), password, &err);
        return err;
    }
    bytes export_kkp(const char* password) {
        std::int32_t err = -1;
        std::uint32_t size = 0;
        auto* b = p.DiffieHellman_exportByPass(inst, password, &size, &err);
        if (err != 0) throw std::runtime_error("export failed");
        return p.take(b, size);
    }
    bytes kparam() {
        std::int32_t err = -1;
        std::uint32_t size = 0;
        auto* b = p.DiffieHellman_getAdditionalPrivateParams(inst, &size, &err);
        if (err != 0) throw std::runtime_error("kparam failed");
        return p.take(b, size);
    }
    int set_kparam(const bytes& kp) {
        std::int32_t err = -1;
        p.DiffieHellman_setAdditionalPrivateParams(inst, kp.data(), static_cast<std::uint32_t>(kp.size()), &err);
        return err;
    }
    // One derive step: the error, with out and complete filled.
    int derive(const bytes& in, bytes& out, bool& complete) {
        std::int32_t err = -1;
        std::uint32_t size = 0;
        complete = false;
        auto* b = p.DiffieHellman_deriveKeyMaterial(inst, in.data(), static_cast<std::uint32_t>(in.size()), &size, &err, &complete);
        out = p.take(b, size);
        return err;
    }
    int export_session(const char* password, bytes& blob) {
        std::int32_t err = -1;
        std::uint32_t size = 0;
        auto* b = p.DiffieHellman_exportDerivedKeyMaterialByPass(inst, password, &size, &err);
        blob = p.take(b, size);
        return err;
    }
};

}  // namespace orvtest
