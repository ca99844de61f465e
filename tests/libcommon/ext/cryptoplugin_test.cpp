#include "libcommon/ext/cryptoplugin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/crypto_test_util.h"
#include "libcommon/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using qx::bytes;
using qx::crypto;

const qx::auth_pass server_password("server password");

bytes text_bytes(const std::string& s) {
    return bytes(s.begin(), s.end());
}

std::string to_hex(const bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

template <typename F>
int code_of(F&& f) {
    try {
        f();
    } catch (const qx::qxls_exception& e) {
        return e.code();
    }
    return -1;
}

template <typename F>
std::string text_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(CryptoBinding, PaddingRoundsUpToWholeBlocks) {
    const bytes key = qx_test::make_session_key("server password");
    const qx::auth_iv iv = crypto::get_iv();
    const struct {
        std::size_t plain;
        std::size_t cipher;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {1000, 1008}};
    for (const auto& c : cases) {
        bytes message(c.plain);
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i * 7 + 1);
        const bytes cipher = crypto::encrypt(key, server_password, iv, message);
        EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
        const bytes plain = crypto::decrypt(key, server_password, iv, cipher);
        ASSERT_EQ(plain.size(), c.cipher) << c.plain;
        EXPECT_TRUE(std::equal(message.begin(), message.end(), plain.begin())) << c.plain;
        for (std::size_t i = c.plain; i < plain.size(); ++i) EXPECT_EQ(plain[i], 0xFF) << c.plain << " at " << i;
        if (c.plain >= 16) {
            EXPECT_FALSE(std::equal(message.begin(), message.begin() + 16, cipher.begin())) << c.plain;
        }
    }
}

TEST(CryptoBinding, CipherDependsOnKeyAndIv) {
    const bytes key1 = qx_test::make_session_key("server password");
    const bytes key2 = qx_test::make_session_key("server password");
    const qx::auth_iv iv1 = crypto::get_iv();
    const qx::auth_iv iv2 = crypto::get_iv();
    const bytes message = text_bytes("the same message, twice over....");
    const bytes a = crypto::encrypt(key1, server_password, iv1, message);
    EXPECT_EQ(a, crypto::encrypt(key1, server_password, iv1, message));
    EXPECT_NE(a, crypto::encrypt(key1, server_password, iv2, message));
    EXPECT_NE(a, crypto::encrypt(key2, server_password, iv1, message));
    // Another IV garbles the first block only (CBC), another key everything.
    const bytes wrong_iv = crypto::decrypt(key1, server_password, iv2, a);
    EXPECT_NE(bytes(wrong_iv.begin(), wrong_iv.begin() + 16), bytes(message.begin(), message.begin() + 16));
    EXPECT_EQ(bytes(wrong_iv.begin() + 16, wrong_iv.end()), bytes(message.begin() + 16, message.end()));
    EXPECT_NE(crypto::decrypt(key2, server_password, iv1, a), message);
}

TEST(CryptoBinding, IvOfWrongLengthIsCodeOne) {
    const bytes key = qx_test::make_session_key("server password");
    const bytes message(32, 0x41);
    for (std::size_t n : {0u, 15u, 17u, 32u}) {
        const bytes iv(n, 1);
        EXPECT_EQ(code_of([&] { crypto::encrypt(key, server_password, iv, message); }), 1) << n;
        EXPECT_EQ(code_of([&] { crypto::decrypt(key, server_password, iv, message); }), 1) << n;
    }
}

TEST(CryptoBinding, RefusedKeyIsCodeTwelveBeforeTheCipher) {
    const bytes key = qx_test::make_session_key("server password");
    bytes damaged = key;
    damaged[70] ^= 1;
    const bytes message(16, 0);
    const qx::auth_iv iv = crypto::get_iv();
    const qx::auth_pass wrong("not the password");
    const struct {
        const char* name;
        bytes key;
        qx::auth_pass password;
    } cases[] = {{"wrong password", key, wrong}, {"damaged blob", damaged, server_password}, {"empty blob", {}, server_password}};
    for (const auto& c : cases) {
        for (bool enc : {true, false}) {
            // The refusal comes before the IV check and the cipher: a bad IV on top changes nothing.
            for (const bytes& v : {iv, bytes(3, 0)}) {
                std::string what;
                const int code = code_of([&] {
                    try {
                        enc ? crypto::encrypt(c.key, c.password, v, message) : crypto::decrypt(c.key, c.password, v, message);
                    } catch (const std::exception& e) {
                        what = e.what();
                        throw;
                    }
                });
                EXPECT_EQ(code, 12) << c.name;
                EXPECT_EQ(what.find("Cryptoplugin error (0)"), std::string::npos) << what;
                EXPECT_NE(what.find("Cryptoplugin error ("), std::string::npos) << what;
            }
        }
    }
    // The plug-in's own code comes through: a wrong password fails authentication.
    EXPECT_NE(text_of([&] { crypto::encrypt(key, wrong, iv, message); }).find("(" + std::to_string(EBADMSG) + ")"),
              std::string::npos);
}

TEST(CryptoBinding, CiphertextOfPartialBlockIsRefused) {
    const bytes key = qx_test::make_session_key("server password");
    EXPECT_EQ(code_of([&] { crypto::decrypt(key, server_password, crypto::get_iv(), bytes(17, 0)); }), 12);
    EXPECT_TRUE(crypto::decrypt(key, server_password, crypto::get_iv(), bytes()).empty());
}

TEST(CryptoBinding, RandomBytes) {
    std::set<bytes> ivs, salts;
    for (int i = 0; i < 50; ++i) {
        const qx::auth_iv iv = crypto::get_iv();
        const qx::auth_iv salt = crypto::get_salt();
        EXPECT_EQ(iv.size(), 16u);
        EXPECT_EQ(salt.size(), 32u);
        ivs.insert(iv);
        salts.insert(salt);
    }
    EXPECT_EQ(ivs.size(), 50u);
    EXPECT_EQ(salts.size(), 50u);
    EXPECT_TRUE(crypto::get_random(0).empty());
    EXPECT_EQ(crypto::get_random(1000).size(), 1000u);
    EXPECT_NE(crypto::get_random(64), crypto::get_random(64));
    EXPECT_THROW(crypto::get_random(-1), std::length_error);
    EXPECT_EQ(crypto::std_random(32).size(), 32u);
    EXPECT_NE(crypto::std_random(32), crypto::std_random(32));
}

TEST(CryptoBinding, HashOfMessages) {
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    EXPECT_EQ(to_hex(crypto::get_hash(text_bytes(m1))),
              "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48");
    EXPECT_EQ(crypto::get_hash(bytes{0}).size(), 64u);
    EXPECT_EQ(code_of([] { crypto::get_hash(bytes()); }), 5);
}

TEST(CryptoBinding, CompareHash) {
    const bytes message = text_bytes("message");
    const bytes digest = crypto::get_hash(message);
    EXPECT_TRUE(crypto::compare_hash(message, digest));
    bytes altered = digest;
    altered[63] ^= 0x80;
    EXPECT_FALSE(crypto::compare_hash(message, altered));
    EXPECT_FALSE(crypto::compare_hash(message, bytes(digest.begin(), digest.begin() + 32)));
    EXPECT_FALSE(crypto::compare_hash(message, bytes()));
    EXPECT_FALSE(crypto::compare_hash(text_bytes("messagf"), digest));
    EXPECT_EQ(code_of([&] { crypto::compare_hash(bytes(), digest); }), 5);
}

TEST(CryptoBinding, OneSharedContext) {
    crypto::preload();
    const qx::basecrypt_ptr a = crypto::build_context();
    const qx::basecrypt_ptr b = crypto::build_context();
    EXPECT_EQ(a, b);
    EXPECT_NE(a->get_cryptoContext(), nullptr);
    EXPECT_NE(a->func_destroyMemory, nullptr);
    EXPECT_EQ(&crypto::instance(), &crypto::instance());
    EXPECT_TRUE(crypto::get_lib()->isInit);
    EXPECT_EQ(crypto::get_lib()->path, "liborvcrypto.so");
    EXPECT_FALSE(crypto::instance().sequence_checker(bytes{1, 2, 3}));
}

TEST(CryptoBinding, ConcurrentUse) {
    const bytes key = qx_test::make_session_key("server password");
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                bytes message(static_cast<std::size_t>(t * 40 + i), static_cast<unsigned char>(t));
                const qx::auth_iv iv = crypto::get_iv();
                bytes plain = crypto::decrypt(key, server_password, iv, crypto::encrypt(key, server_password, iv, message));
                plain.resize(message.size());
                if (plain != message) ++failures[static_cast<std::size_t>(t)];
                if (!message.empty() && !crypto::compare_hash(message, crypto::get_hash(message))) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(CryptoBinding, InstallContextRefusesIncompleteOnes) {
    EXPECT_THROW(crypto::install_context(nullptr), std::invalid_argument);
    const qx::basecrypt_ptr current = crypto::build_context();
    EXPECT_THROW(crypto::install_context(std::make_shared<qx::crypto_context>(current->func_destroyMemory, nullptr, nullptr)),
                 std::invalid_argument);
    EXPECT_THROW(crypto::install_context(std::make_shared<qx::crypto_context>(nullptr, nullptr, current->get_cryptoContext())),
                 std::invalid_argument);
    EXPECT_EQ(crypto::build_context(), current);
}

TEST(CryptoWrappers, UnresolvedNamesRaiseCodeTwelveWithTheirNumber) {
    void* lib = ::dlopen(QX_BROKEN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    const auto number = [](auto&& f) { return qx_test::plugin_number(f); };
    errno = 0;
    EXPECT_EQ(number([&] { Hash(lib, nullptr, HashAlgDef::gost, HashLen::hash_512_bit, true).init(); }), ENOENT);
    EXPECT_EQ(number([&] { Symmetric(lib, nullptr, SymmAlgDef::Gost_34_12, SymmAlgMode::cbc, true).loadFunctions(); }), ENOENT);
    EXPECT_EQ(number([&] { Random(lib, nullptr, RandomAlgDef::GostP1323565_1006_2017, true).init(); }), ENOENT);
    EXPECT_EQ(number([&] { DiffieHellman(lib, nullptr, DiffieHellmanAlgDef::Vantora, true).init(); }), ENOENT);
    EXPECT_EQ(number([&] { KeyContainer(lib, nullptr, KeyContainerType::kkp, true).loadFunctions(); }), ENOENT);
    EXPECT_EQ(number([&] { Asymmetric(lib, nullptr, AsymmetricAlgDef::Vko_Gostr3410, true).init(); }), ENOENT);
    // A null library handle would search the whole process.
    EXPECT_EQ(number([&] { Hash(nullptr, nullptr, HashAlgDef::gost, HashLen::hash_512_bit, true).init(); }), EINVAL);
    // The context names do resolve; the context is refused with the plug-in's code.
    qx::BaseCrypt<qx::CryptoInitBySeq> base(lib, qx::CryptoInitBySeq{bytes(32, 1), false});
    EXPECT_NO_THROW(base.loadFunctions());
    EXPECT_EQ(number([&] { base.create_context(); }), EIO);
    EXPECT_FALSE(base.isInit);
    ::dlclose(lib);
}

TEST(CryptoWrappers, CreationFailureRaisesThePluginCode) {
    const qx::basecrypt_ptr context = crypto::build_context();
    void* lib = crypto::get_lib()->libHandle;
    const auto number = [](auto&& f) { return qx_test::plugin_number(f); };
    // Algorithms and modes the plug-in does not have.
    EXPECT_EQ(number([&] { Hash(lib, context->get_cryptoContext(), static_cast<HashAlgDef>(9), HashLen::hash_512_bit, true).init(); }),
              ENOTSUP);
    EXPECT_EQ(number([&] { Symmetric(lib, context->get_cryptoContext(), SymmAlgDef::Gost_34_12, SymmAlgMode::cfb, true).init(); }),
              ENOTSUP);
    EXPECT_NE(number([&] { DiffieHellman(lib, context->get_cryptoContext(), static_cast<DiffieHellmanAlgDef>(3), true).init(); }), -1);
    const bytes garbage(204, 0x55);
    EXPECT_NE(number([&] { KeyContainer(lib, context->get_cryptoContext(), KeyContainerType::kkp, true).init(garbage.data(), 204); }),
              -1);
    // The password-keyed form of the cipher, as the key-container file code uses it.
    Symmetric symm(true, context->get_cryptoContext(), lib);
    symm.loadFunctions();
    const bytes salt = crypto::get_salt();
    symm.init("password", 8, salt.data(), 32);
    EXPECT_TRUE(symm.isInit);
    EXPECT_EQ(symm.data_.ivSize, 16u);
    EXPECT_EQ(symm.data_.blockSize, 16u);
    Hash hash(true, HashLen::hash_256_bit, HashAlgDef::gost, context->get_cryptoContext(), lib);
    hash.init();
    bytes out(32, 0);
    std::int32_t error = -1;
    hash.compHash(hash.hashInst, salt.data(), 32, out.data(), &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(hash.digest_size(), 32u);
}

// The failure paths change process-wide state; each runs in a fresh copy of the test program.
class CryptoBindingDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void finish(const std::string& failure) {
    if (!failure.empty()) {
        std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::_Exit(0);
}

std::string missing_then_present() {
    const fs::path dir = fs::temp_directory_path() / ("qx-crypto-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "liborvcrypto.so";
    crypto::set_plugin_file(file.string());
    for (int i = 0; i < 2; ++i) {
        std::string what;
        int code = -1;
        try {
            crypto::get_iv();
        } catch (const qx::qxls_exception& e) {
            code = e.code();
            what = e.what();
        }
        if (code != 12) return "attempt " + std::to_string(i) + ": code " + std::to_string(code);
        if (what.find("Cryptoplugin error (22): cannot load the crypto plug-in " + file.string()) == std::string::npos ||
            what.find("; folders searched: " + dir.string()) == std::string::npos)
            return "text: " + what;
    }
    fs::copy_file(qx_test::plugin_dir() + "/liborvcrypto.so", file);
    std::string result;
    try {
        if (crypto::get_iv().size() != 16) result = "no iv";
        if (crypto::get_hash(bytes{1}).size() != 64) result = "no hash";
    } catch (const std::exception& e) {
        result = std::string("after copy: ") + e.what();
    }
    fs::remove_all(dir);
    return result;
}

TEST_F(CryptoBindingDeathTest, MissingPluginIsRetriedOnEveryUse) {
    EXPECT_EXIT(finish(missing_then_present()), ::testing::ExitedWithCode(0), "");
}

std::string ten_attempts() {
    crypto::set_plugin_file(QX_BROKEN_PLUGIN);
    // Waits for an eleventh record that must not come (the capture's socket queues ten at most).
    auto captured = qx_test::capture_syslog(
        [&] {
            const std::string what = text_of([] { crypto::build_context(); });
            if (what != "Cannot initialize crypto provider") {
                std::fprintf(stderr, "first call: %s\n", what.c_str());
                return false;
            }
            return true;
        },
        11);
    if (!captured.ok) return "capture: " + captured.error;
    if (captured.records.size() != 10) return "records: " + std::to_string(captured.records.size());
    for (const auto& r : captured.records) {
        if (r.find("Cryptoplugin: " + std::to_string(EIO) + " (cryptoplugin.cpp:") == std::string::npos) return "record: " + r;
    }
    // Nothing was kept: the next call tries again and fails the same way.
    const std::string again = text_of([] { crypto::build_context(); });
    if (again != "Cannot initialize crypto provider") return "second call: " + again;
    return "";
}

TEST_F(CryptoBindingDeathTest, ContextIsAttemptedTenTimes) {
    EXPECT_EXIT(finish(ten_attempts()), ::testing::ExitedWithCode(0), "");
}

std::string external_context() {
    const qx::basecrypt_ptr own = crypto::build_context();
    crypto::require_external_context();
    if (text_of([] { crypto::build_context(); }) != "The service crypto context has not been initialized")
        return "context still built";
    if (text_of([] { crypto::get_iv(); }) != "The service crypto context has not been initialized") return "iv still made";
    crypto::install_context(own);
    if (crypto::build_context() != own) return "not installed";
    if (crypto::get_iv().size() != 16) return "no iv";
    return "";
}

TEST_F(CryptoBindingDeathTest, ExternalContext) {
    EXPECT_EXIT(finish(external_context()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
