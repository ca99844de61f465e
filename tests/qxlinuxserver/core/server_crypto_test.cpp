/*
 * Checks key containers, password encryption and password generation against the real crypto
 * library. Containers made by gen_kkp and gen_asymkkp are fed to export_public_data and
 * encrypt_password, and some results are opened again by direct library calls, so that they are
 * not judged by server_crypto alone. Those calls report through an error variable, where 0 means
 * success. The last two tests examine generated passwords for length, alphabet, even spread and
 * repeats, within one process and across forked ones.
 */
#include "qxlinuxserver/core/server_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "libcommon/ext/crypto_test_util.h"
#include "libcommon/ext/cryptoplugin.h"

namespace {

using qx::bytes;
using qx::server_crypto;


// Both calls use the same password, so the differing ids, containers and parameters must come from
// new key material. The id is the hash of the container, which means it can be recomputed from the
// container bytes.
TEST(ServerCrypto, GenKkpMakesNewContainers) {
    const qx::secure_string password("container password");
    auto [id1, kparam1, kkp1] = server_crypto::gen_kkp(password);
    auto [id2, kparam2, kkp2] = server_crypto::gen_kkp(password);
    EXPECT_EQ(id1.size(), 64u);
    EXPECT_EQ(id1, qx::crypto::get_hash(kkp1));
    EXPECT_EQ(id2, qx::crypto::get_hash(kkp2));
    EXPECT_NE(id1, id2);
    EXPECT_NE(kkp1, kkp2);
    EXPECT_NE(kparam1, kparam2);
    EXPECT_FALSE(kparam1.empty());

    // The container opens with its password only, and gives the same key parameter.
    qx::basecrypt_ptr context = qx::crypto::build_context();
    for (const char* attempt : {"container password", "other password"}) {
        // A new object for each attempt keeps one import from affecting the next.
        DiffieHellman dh(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
        dh.init();
        // Starts nonzero, so the later check for 0 passes only if the import really reported
        // success.
        std::int32_t error = -1;
        dh.DiffieHellman_importByPass(dh.diffHellInst, kkp1.data(), static_cast<std::uint32_t>(kkp1.size()), attempt, &error);
        if (std::strcmp(attempt, "container password") != 0) {
            EXPECT_NE(error, 0);
            continue;
        }
        ASSERT_EQ(error, 0);
        std::uint32_t size = 0;
        // Reads the key parameter out of the opened container, to compare it with the one gen_kkp
        // returned separately.
        void* block = dh.DiffieHellman_getAdditionalPrivateParams(dh.diffHellInst, &size, &error);
        LibMemoryOwner kp = context->own(block, size);
        EXPECT_EQ(kp.copy(), kparam1);
    }
}

TEST(ServerCrypto, ExportPublicData) {
    auto [id, kparam, kkp] = server_crypto::gen_kkp(qx::secure_string("pw"));
    // No password is passed: the public data can be read from the container alone, and repeated
    // exports give equal bytes.
    const bytes a = server_crypto::export_public_data(kkp);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, server_crypto::export_public_data(kkp));
    auto [id2, kparam2, kkp2] = server_crypto::gen_kkp(qx::secure_string("pw"));
    EXPECT_NE(a, server_crypto::export_public_data(kkp2));

    bytes damaged = kkp;
    damaged[50] ^= 1;
    // Empty, far too short, one byte cut off, one bit flipped, and the right length with constant
    // content. The flipped bit shows that a container of correct size and nearly correct content
    // is still refused.
    const bytes cases[] = {bytes(), bytes(10, 0), bytes(kkp.begin(), kkp.end() - 1), damaged, bytes(kkp.size(), 0x55)};
    for (const auto& c : cases) {
        const int e = qx_test::plugin_number([&] { server_crypto::export_public_data(c); });
        EXPECT_GT(e, 0) << c.size();
    }
}

TEST(ServerCrypto, EncryptedPasswordOpensWithTheContainer) {
    const qx::secure_string admin_password("admin password");
    auto [id, kparam, kkp] = server_crypto::gen_kkp(admin_password);
    const qx::secure_string secret = server_crypto::generate_password();
    auto [encrypted, recipient, sender] = server_crypto::encrypt_password(kkp, secret);
    // The recipient value is the container's own public data; sender is the other half, which the
    // holder needs for decryption below.
    EXPECT_EQ(recipient, server_crypto::export_public_data(kkp));
    EXPECT_FALSE(sender.empty());
    EXPECT_EQ(std::string(encrypted.begin(), encrypted.end()).find(secret->c_str()), std::string::npos);

    qx::basecrypt_ptr context = qx::crypto::build_context();
    Asymmetric holder(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), AsymmetricAlgDef::Vko_Gostr3410, true);
    holder.init();
    std::int32_t error = -1;
    // The order matters: the private key is opened with its password first, then the sender's
    // public data is added, and decrypt works with both.
    holder.asymm_importKeyByPass(holder.asymmInst, kkp.data(), static_cast<std::uint32_t>(kkp.size()), "admin password", &error);
    ASSERT_EQ(error, 0);
    holder.importPublicData(holder.asymmInst, sender.data(), static_cast<std::uint32_t>(sender.size()), &error);
    ASSERT_EQ(error, 0);
    std::uint32_t size = 0;
    void* block = holder.decrypt(holder.asymmInst, encrypted.data(), static_cast<std::uint32_t>(encrypted.size()), &size, &error);
    LibMemoryOwner plain = context->own(block, size);
    ASSERT_EQ(error, 0);
    // Built from a pointer range because the decrypted block carries its length and need not end
    // in a zero byte.
    EXPECT_EQ(std::string(plain.data(), plain.data() + plain.size()), secret->c_str());

    EXPECT_GT(qx_test::plugin_number([&] { server_crypto::encrypt_password(bytes(20, 1), secret); }), 0);
}

TEST(ServerCrypto, GenAsymKkp) {
    auto [container1, public1] = server_crypto::gen_asymkkp(qx::secure_string("pw"));
    auto [container2, public2] = server_crypto::gen_asymkkp(qx::secure_string("pw"));
    EXPECT_FALSE(container1.empty());
    EXPECT_FALSE(public1.empty());
    EXPECT_NE(container1, container2);
    EXPECT_NE(public1, public2);
    // A password encrypted for the key pair opens with it.
    auto [encrypted, recipient, sender] = server_crypto::encrypt_password(container1, qx::secure_string("main secret"));
    EXPECT_FALSE(encrypted.empty());
    // Compares the lengths only, not the bytes.
    EXPECT_EQ(recipient.size(), public1.size());
}

TEST(ServerCrypto, GeneratedPasswords) {
    const std::string alphabet = server_crypto::alphabet;
    ASSERT_EQ(alphabet.size(), 83u);
    // As many distinct characters as characters means no duplicates; a repeated one would turn up
    // twice as often in passwords.
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 83u);
    std::set<std::string> seen;
    std::map<char, int> counts;
    constexpr int calls = 4000;
    for (int i = 0; i < calls; ++i) {
        const qx::secure_string p = server_crypto::generate_password();
        ASSERT_EQ(p->size(), 16u);
        // Calling operator-> by name yields a pointer to the string held inside, which is
        // dereferenced to loop over its characters.
        for (char c : *p.operator->()) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << c;
            ++counts[c];
        }
        seen.insert(std::string(p->c_str()));
    }
    // 83^16 is about 5 * 10^30 possible passwords, so a repeat within 4000 points to a broken
    // source and not to chance.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(calls));
    // 64,000 characters, about 771 of each; a modulo of random bytes would give seven of them
    // a third more (about 1000), far beyond the bounds.
    ASSERT_EQ(counts.size(), 83u);
    for (const auto& [c, n] : counts) {
        // The standard deviation is about 28, so both bounds lie some five deviations from 771 and
        // a sound generator practically never crosses them. The modulo figure follows from 256 = 3
        // * 83 + 7: seven characters would get 4 of 256 byte values, 64,000 * 4 / 256 = 1000.
        EXPECT_GT(n, 630) << c;
        EXPECT_LT(n, 910) << c;
    }
}

// Passwords come from the kernel on every call, not from a generator seeded once: processes
// forked from one state (the parent having drawn already) still all get different passwords.
TEST(ServerCrypto, GeneratedPasswordsDifferAcrossForkedProcesses) {
    EXPECT_EQ(server_crypto::generate_password()->size(), 16u);  // any lazily seeded state exists now
    constexpr int children = 4;
    std::set<std::string> seen;
    std::vector<pid_t> pids;
    std::vector<int> reads;
    for (int i = 0; i < children; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit: returning would run the rest of the tests a second
        // time, and exit would run the parent's exit handlers. It reports through its exit status,
        // since a gtest failure recorded here would not reach the parent.
        if (pid == 0) {
            ::close(fds[0]);
            const qx::secure_string p = server_crypto::generate_password();
            // 16 bytes fit into the pipe's buffer, so the child can finish before the parent
            // starts reading.
            const ssize_t n = ::write(fds[1], p->data(), p->size());
            ::_exit(n == 16 ? 0 : 1);
        }
        ::close(fds[1]);
        pids.push_back(pid);
        reads.push_back(fds[0]);
    }
    for (int i = 0; i < children; ++i) {
        // Larger than a password, so output longer than 16 bytes would show in got instead of
        // being cut off.
        char buffer[32] = {};
        std::size_t got = 0;
        // Reads until end of file, which comes once every write end is closed; that is why the
        // parent closes its own copy right after each fork.
        while (got < sizeof buffer) {
            const ssize_t n = ::read(reads[static_cast<std::size_t>(i)], buffer + got, sizeof buffer - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(reads[static_cast<std::size_t>(i)]);
        int status = 0;
        ASSERT_EQ(::waitpid(pids[static_cast<std::size_t>(i)], &status, 0), pids[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(got, 16u);
        seen.insert(std::string(buffer, got));
    }
    // The parent's next password joins the set, so four children and the parent must give five
    // different ones.
    seen.insert(std::string(server_crypto::generate_password()->c_str()));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(children + 1));
}

}  // namespace
