// The session-key cache and the keyed cipher behind the message path: a cached key is served
// only for its own blob, password and mode, evicted and cleared keys leave the cache's memory,
// blobs under one password get their own salts, older single-salt blobs still open, and a cipher
// keyed once gives what a fresh key schedule gives in either direction.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "orvcrypto/formats.h"
#include "orvcrypto/session_keys.h"
#include "tests/orvcrypto/plugin_loader.h"

using orvtest::bytes;
using orvtest::dh;
using orvtest::plugin;

namespace {

orv::byte_span text(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

orv::secure_bytes key_of(std::uint8_t seed) {
    orv::secure_bytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    return k;
}

std::vector<std::uint8_t> seal(const orv::secure_bytes& key, const std::string& pw) {
    std::vector<std::uint8_t> blob;
    EXPECT_EQ(orv::key_blob_seal(key, text(pw), blob), 0);
    return blob;
}

// One CBC block under the cipher, to tell keys apart.
bytes probe(orv::keyed_cipher& c) {
    const std::uint8_t iv[16] = {9, 8, 7};
    bytes block(16, 0x42);
    EXPECT_EQ(c.run(true, iv, block.data(), block.data(), 16), 0);
    return block;
}

bytes probe_key(const orv::secure_bytes& key) {
    orv::keyed_cipher c;
    EXPECT_EQ(c.set(orv::cipher_mode::cbc, key), 0);
    return probe(c);
}

// Reseals the trailing unkeyed check after a change, as a forger would.
void reseal(std::vector<std::uint8_t>& b) {
    std::uint8_t h[32];
    orv::streebog256(orv::byte_span(b.data(), b.size() - 16), h);
    std::copy(h, h + 16, b.end() - 16);
}

}  // namespace

TEST(OrvSessionKeys, CacheServesOnlyItsOwnBlobAndPassword) {
    orv::session_cache_clear();
    const orv::secure_bytes k1 = key_of(1), k2 = key_of(2);
    const auto a = seal(k1, "pw one");
    const auto b = seal(k2, "pw one");  // same password, another key
    const auto c = seal(k1, "pw two");  // same key, another password
    auto forged = a;
    forged[70] ^= 0x01;  // the wrapped key, check fixed up: only the MAC can tell
    reseal(forged);

    orv::secure_bytes key;
    orv::keyed_cipher cipher;
    ASSERT_EQ(orv::session_key_open(a, text("pw one"), orv::cipher_mode::cbc, key, cipher), 0);
    ASSERT_TRUE(orv::equal_ct(key, k1));

    struct {
        const char* what;
        const std::vector<std::uint8_t>& blob;
        std::string password;
        int rc;
        const orv::secure_bytes* key;
    } cases[] = {
        {"another blob, same password", b, "pw one", 0, &k2},
        {"same blob, wrong password", a, "pw two", EBADMSG, nullptr},
        {"same blob, password with one more byte", a, "pw one!", EBADMSG, nullptr},
        {"same blob, password cut short", a, "pw on", EBADMSG, nullptr},
        {"same blob, empty password", a, "", EBADMSG, nullptr},
        {"another blob of the same key", c, "pw two", 0, &k1},
        {"forged blob", forged, "pw one", EBADMSG, nullptr},
    };
    for (int round = 0; round < 2; ++round) {  // the second round meets every successful case cached
        for (const auto& t : cases) {
            SCOPED_TRACE(t.what);
            orv::secure_bytes got;
            orv::keyed_cipher got_cipher;
            const auto hits = orv::session_cache_hits();
            ASSERT_EQ(orv::session_key_open(t.blob, text(t.password), orv::cipher_mode::cbc, got, got_cipher), t.rc);
            if (t.key == nullptr) {
                EXPECT_EQ(orv::session_cache_hits(), hits);
                EXPECT_TRUE(got.empty());
                EXPECT_TRUE(got_cipher.empty());
                continue;
            }
            EXPECT_EQ(orv::session_cache_hits(), hits + (round == 0 ? 0u : 1u));
            EXPECT_TRUE(orv::equal_ct(got, *t.key));
            EXPECT_EQ(probe(got_cipher), probe_key(*t.key));
        }
        // The first blob is still served from the cache with its own key.
        const auto hits = orv::session_cache_hits();
        ASSERT_EQ(orv::session_key_open(a, text("pw one"), orv::cipher_mode::cbc, key, cipher), 0);
        EXPECT_EQ(orv::session_cache_hits(), hits + 1);
        EXPECT_TRUE(orv::equal_ct(key, k1));
        EXPECT_EQ(probe(cipher), probe_key(k1));
    }

    // Another mode is another entry: its cipher is keyed for that mode.
    const auto hits = orv::session_cache_hits();
    ASSERT_EQ(orv::session_key_open(a, text("pw one"), orv::cipher_mode::ecb, key, cipher), 0);
    EXPECT_EQ(orv::session_cache_hits(), hits);
    EXPECT_EQ(cipher.mode(), orv::cipher_mode::ecb);
    ASSERT_EQ(orv::session_key_open(a, text("pw one"), orv::cipher_mode::ecb, key, cipher), 0);
    EXPECT_EQ(orv::session_cache_hits(), hits + 1);
    EXPECT_EQ(cipher.mode(), orv::cipher_mode::ecb);
}

TEST(OrvSessionKeys, EvictedAndClearedKeysAreWiped) {
    orv::session_cache_clear();
    const orv::secure_bytes first = key_of(200);
    const auto blob = seal(first, "eviction pw");
    orv::secure_bytes key;
    orv::keyed_cipher cipher;
    ASSERT_EQ(orv::session_key_open(blob, text("eviction pw"), orv::cipher_mode::cbc, key, cipher), 0);
    EXPECT_TRUE(orv::session_cache_holds(first));

    // As many other blobs as the cache holds push the first one out.
    for (std::size_t i = 0; i < orv::session_cache_capacity; ++i) {
        orv::secure_bytes other(32);
        ASSERT_EQ(orv::random_bytes(other.data(), other.size()), 0);
        ASSERT_EQ(orv::session_key_open(seal(other, "eviction pw"), text("eviction pw"), orv::cipher_mode::cbc, key, cipher), 0);
        EXPECT_TRUE(orv::session_cache_holds(other));
    }
    EXPECT_FALSE(orv::session_cache_holds(first));

    // Opened again, it is a miss that still gives the right key, and is cached again.
    const auto hits = orv::session_cache_hits();
    ASSERT_EQ(orv::session_key_open(blob, text("eviction pw"), orv::cipher_mode::cbc, key, cipher), 0);
    EXPECT_EQ(orv::session_cache_hits(), hits);
    EXPECT_TRUE(orv::equal_ct(key, first));
    EXPECT_TRUE(orv::session_cache_holds(first));

    orv::session_cache_clear();
    EXPECT_FALSE(orv::session_cache_holds(first));
    EXPECT_FALSE(orv::session_cache_holds(key_of(200)));
}

TEST(OrvSessionKeys, BlobsUnderOnePasswordHaveTheirOwnSalts) {
    const orv::secure_bytes k = key_of(3);
    const auto a = seal(k, "one password");
    const auto b = seal(k, "one password");
    ASSERT_EQ(a.size(), orv::key_blob_size);
    EXPECT_EQ(a[6], 2);  // KDF 2
    // Bytes 12-27 salt the password (one per password in a process), 28-43 the blob itself.
    EXPECT_TRUE(std::equal(a.begin() + 12, a.begin() + 28, b.begin() + 12));
    EXPECT_FALSE(std::equal(a.begin() + 28, a.begin() + 44, b.begin() + 28));
    // The same key wraps differently: the key-encryption keys differ, not only the IVs.
    EXPECT_FALSE(std::equal(a.begin() + 60, a.begin() + 92, b.begin() + 60));
    // A blob's own salt moved onto another blob breaks its MAC.
    auto swapped = a;
    std::copy(b.begin() + 28, b.begin() + 44, swapped.begin() + 28);
    reseal(swapped);
    orv::secure_bytes out;
    EXPECT_EQ(orv::key_blob_open(swapped, text("one password"), out), EBADMSG);
}

// (Inside the test binary's own copy of the plug-in: loading the provider a second time into the
// loaded library's context as well leaves OpenSSL objects LeakSanitizer reports at exit.)
TEST(OrvSessionKeys, SingleSaltBlobsStillOpen) {
    const orv::secure_bytes k = key_of(4);
    std::vector<std::uint8_t> old;
    ASSERT_EQ(orv::key_blob_seal_kdf1(k, text("older pw"), old), 0);
    EXPECT_EQ(old[6], 1);
    orv::secure_bytes key;
    orv::keyed_cipher cipher;
    ASSERT_EQ(orv::session_key_open(old, text("older pw"), orv::cipher_mode::cbc, key, cipher), 0);
    EXPECT_TRUE(orv::equal_ct(key, k));
    EXPECT_EQ(probe(cipher), probe_key(k));
    orv::secure_bytes other;
    orv::keyed_cipher other_cipher;
    EXPECT_EQ(orv::session_key_open(old, text("older pX"), orv::cipher_mode::cbc, other, other_cipher), EBADMSG);
    // An unknown KDF is refused.
    auto unknown = old;
    unknown[6] = 3;
    reseal(unknown);
    EXPECT_EQ(orv::session_key_open(unknown, text("older pw"), orv::cipher_mode::cbc, other, other_cipher), EINVAL);
}

// One instance used in turn for both directions and many IVs gives, call for call, what a cipher
// keyed for that call alone gives.
TEST(OrvSessionKeys, CipherKeyedOnceMatchesAFreshKeySchedule) {
    const orv::secure_bytes k = key_of(5);
    for (auto mode : {orv::cipher_mode::cbc, orv::cipher_mode::ecb}) {
        orv::keyed_cipher once;
        ASSERT_EQ(once.set(mode, k), 0);
        orv::keyed_cipher copied;
        ASSERT_EQ(copied.copy_from(once), 0);
        for (int i = 0; i < 12; ++i) {
            const bool encrypt = i % 3 != 1;
            std::uint8_t iv[16];
            for (int j = 0; j < 16; ++j) iv[j] = static_cast<std::uint8_t>(i * 16 + j);
            bytes data(16 * (1 + i % 4));
            for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(i + j * 3);
            bytes expected(data.size()), got(data.size()), got_copy(data.size());
            ASSERT_EQ(orv::cipher_run(mode, encrypt, k, iv, data.data(), expected.data(), data.size()), 0);
            ASSERT_EQ(once.run(encrypt, iv, data.data(), got.data(), data.size()), 0);
            ASSERT_EQ(copied.run(encrypt, iv, data.data(), got_copy.data(), data.size()), 0);
            EXPECT_EQ(got, expected) << "call " << i;
            EXPECT_EQ(got_copy, expected) << "call " << i;
        }
    }
    orv::keyed_cipher none;
    bytes block(16);
    EXPECT_EQ(none.run(true, block.data(), block.data(), block.data(), 16), ENOKEY);
    orv::keyed_cipher bad;
    EXPECT_EQ(bad.set(orv::cipher_mode::cbc, k.first(16)), EINVAL);
    EXPECT_TRUE(bad.empty());
}

// A key pair's container is no key-exchange key; a key-exchange container opened as an
// asymmetric key only decrypts what was encrypted to it: it never encrypts, and never leaves as
// a key pair.
TEST(OrvSessionKeys, ContainerKindsStayApart) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_asymmetric* pair = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    std::uint32_t size = 0;
    const bytes pair_kkp = p.take(p.asymm_exportKeyByPass(pair, "kind pw", &size, &err), size);
    ASSERT_EQ(err, 0);
    dh exchange(p);
    EXPECT_EQ(exchange.import_kkp(pair_kkp, "kind pw"), EINVAL);
    EXPECT_EQ(exchange.import_kkp(pair_kkp, "wrong pw"), EINVAL);  // refused on its kind, before the password

    const bytes dh_kkp = exchange.export_kkp("kind pw");
    orv_asymmetric* holder = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    p.asymm_importKeyByPass(holder, dh_kkp.data(), static_cast<std::uint32_t>(dh_kkp.size()), "kind pw", &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(p.asymm_exportKeyByPass(holder, "new pw", &size, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(p.exportPublicData(holder, false, &size, &err), nullptr);  // no sender
    EXPECT_EQ(err, EINVAL);
    const bytes own = p.take(p.exportPublicData(holder, true, &size, &err), size);
    ASSERT_EQ(err, 0);
    const bytes dh_pub = p.take(p.DiffieHellman_exportPublicData(exchange.inst, &size, &err), size);
    EXPECT_EQ(own, dh_pub);  // role 1: still a key-exchange key
    EXPECT_EQ(own[6], 1);
    const bytes pair_pub = p.take(p.exportPublicData(pair, true, &size, &err), size);
    p.importPublicData(holder, pair_pub.data(), static_cast<std::uint32_t>(pair_pub.size()), &err);
    ASSERT_EQ(err, 0);
    const std::uint8_t secret[4] = {1, 2, 3, 4};
    EXPECT_EQ(p.encrypt(holder, secret, 4, &size, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // A key pair imported afterwards is a key pair again.
    p.asymm_importKeyByPass(holder, pair_kkp.data(), static_cast<std::uint32_t>(pair_kkp.size()), "kind pw", &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(p.take(p.exportPublicData(holder, true, &size, &err), size), pair_pub);
    p.destroyAsymmetricContext(p.ctx, holder);
    p.destroyAsymmetricContext(p.ctx, pair);
}
