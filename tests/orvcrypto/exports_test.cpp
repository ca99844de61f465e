// The library exports its interface and nothing else, and every entry point resolves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "tests/orvcrypto/plugin_loader.h"

using orvtest::plugin;

namespace {

const std::set<std::string> interface_names = {
    "createCryptoContextByParams", "createCryptoContext", "createCryptoContextBySignSeq", "destroyCryptoContext",
    "destroyMemory", "createKkp", "Hmac_getData_KeySizes",
    "createHashInst", "deleteHashInst", "compHash", "compHash_port", "updateHash", "finalResult",
    "createRandInstance", "genRandSeq", "deleteRandInstance",
    "sym_createSymAlgInstance", "sym_createSymAlgInstance_pass", "sym_getData", "sym_setKey", "sym_getKey",
    "sym_exportKeyByPass", "sym_importKeyByPass", "sym_encrypt", "sym_decrypt", "sym_deleteInst",
    "sym_exportKeyByAssymetricEncrypter", "sym_importKeyByAssymetricEncrypter", "sym_exportKeyBySymAlg",
    "sym_importKeyBySymAlg",
    "DiffieHellman_createDiffHellInst", "DiffieHellman_deleteDiffHellInst", "DiffieHellman_importByPass",
    "DiffieHellman_exportByPass", "DiffieHellman_getAdditionalPrivateParams",
    "DiffieHellman_setAdditionalPrivateParams", "DiffieHellman_exportPublicData", "DiffieHellman_importPublicData",
    "DiffieHellman_deriveKeyMaterial", "DiffieHellman_exportDerivedKeyMaterialByPass",
    "KcF_FromBytes", "KcF_GetPublicParam", "KcF_DeleteContainer",
    "createAsymmetricContext", "destroyAsymmetricContext", "asymm_exportKeyByPass", "asymm_importKeyByPass",
    "exportPublicData", "importPublicData", "encrypt", "decrypt",
};

}  // namespace

TEST(OrvExports, OnlyTheInterfaceIsExported) {
    std::string cmd = "nm -D --defined-only " + orvtest::plugin_path() + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) exported.insert(name);
    }
    ASSERT_EQ(pclose(f), 0);
    EXPECT_EQ(exported, interface_names);
}

TEST(OrvExports, EveryNameResolvesAndInternalsDoNot) {
    auto& p = plugin::get();
    for (const auto& n : interface_names) EXPECT_NE(dlsym(p.handle, n.c_str()), nullptr) << n;
    // Internal functions (orv::wipe, orv::cipher_init) stay inside.
    for (const char* n : {"_ZN3orv4wipeEPvm", "_ZN3orv11cipher_initEv"}) EXPECT_EQ(dlsym(p.handle, n), nullptr) << n;
    // A name from a dependency resolves there, not in the plug-in.
    void* sym = dlsym(p.handle, "nettle_streebog512_digest");
    ASSERT_NE(sym, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(sym, &info), 0);
    EXPECT_EQ(std::strstr(info.dli_fname, "liborvcrypto"), nullptr);
}

TEST(OrvExports, UnsupportedEntriesSayNotSupported) {
    auto& p = plugin::get();
    std::int32_t err = 0;
    std::uint32_t size = 7;
    EXPECT_EQ(p.createKkp(p.ctx, "pw", &size, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    p.Hmac_getData_KeySizes(p.ctx, &size, &size, &err);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    EXPECT_EQ(p.createCryptoContextBySignSeq(nullptr, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    p.compHash_port(nullptr, nullptr, 0, nullptr, 0, &err);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    EXPECT_EQ(p.sym_getKey(nullptr, &size, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    EXPECT_EQ(p.sym_exportKeyByAssymetricEncrypter(nullptr, nullptr, &size, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    p.sym_importKeyByAssymetricEncrypter(nullptr, nullptr, nullptr, 0, &err);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    EXPECT_EQ(p.sym_exportKeyBySymAlg(nullptr, nullptr, &size, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    p.sym_importKeyBySymAlg(nullptr, nullptr, nullptr, 0, &err);
    EXPECT_EQ(err, ENOTSUP);
    err = 0;
    p.DiffieHellman_importPublicData(nullptr, nullptr, 0, &err);
    EXPECT_EQ(err, ENOTSUP);
    // Unsupported algorithms and modes.
    EXPECT_EQ(p.createHashInst(p.ctx, 1, ORV_HASH_512_BIT, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    EXPECT_EQ(p.sym_createSymAlgInstance(p.ctx, 0, ORV_SYMM_OMAC, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    EXPECT_EQ(p.DiffieHellman_createDiffHellInst(p.ctx, 1, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
    SeqParams cont{ORV_TYPEOFPARAMS_CONT, false, nullptr, 0};
    EXPECT_EQ(p.createCryptoContextByParams(&cont, &err), nullptr);
    EXPECT_EQ(err, ENOTSUP);
}

TEST(OrvExports, RandomBytesDiffer) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_random* r = p.createRandInstance(p.ctx, ORV_RANDOM_GOSTP1323565_1006_2017, &err);
    ASSERT_EQ(err, 0);
    orvtest::bytes a(32), b(32), big(100000);
    p.genRandSeq(p.ctx, r, a.data(), 32, &err);
    EXPECT_EQ(err, 0);
    p.genRandSeq(p.ctx, r, b.data(), 32, &err);
    EXPECT_NE(a, b);
    p.genRandSeq(p.ctx, r, big.data(), static_cast<std::uint32_t>(big.size()), &err);
    EXPECT_EQ(err, 0);
    p.deleteRandInstance(p.ctx, r);
}
