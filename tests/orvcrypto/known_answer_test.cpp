// Known answers from the standards: GOST R 34.11-2012 examples M1/M2 and the cipher examples of
// GOST R 34.12-2015 / 34.13-2015 through the plug-in's exports; HMAC (R 50.1.113-2016), PBKDF2
// (R 50.1.111-2016) and VKO on the plug-in's algorithm layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvcrypto/primitives.h"
#include "tests/orvcrypto/plugin_loader.h"

using orvtest::bytes;
using orvtest::from_hex;
using orvtest::plugin;
using orvtest::to_hex;

namespace {

const std::string m1_text = "012345678901234567890123456789012345678901234567890123456789012";
const bytes m2_bytes = from_hex(
    "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb");

struct hash_case {
    const char* name;
    bytes message;
    std::int32_t len;
    const char* digest;
};

bytes hash_via_plugin(const bytes& message, std::int32_t len) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_hash* h = p.createHashInst(p.ctx, ORV_HASH_GOST, len, &err);
    EXPECT_EQ(err, 0);
    bytes out(len == ORV_HASH_512_BIT ? 64 : 32);
    p.compHash(h, message.data(), static_cast<std::uint32_t>(message.size()), out.data(), &err);
    EXPECT_EQ(err, 0);
    p.deleteHashInst(p.ctx, h);
    return out;
}

}  // namespace

TEST(OrvKnownAnswer, StreebogExamples) {
    const bytes m1(m1_text.begin(), m1_text.end());
    const hash_case cases[] = {
        {"M1/512", m1, ORV_HASH_512_BIT,
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
        {"M1/256", m1, ORV_HASH_256_BIT, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
        {"M2/512", m2_bytes, ORV_HASH_512_BIT,
         "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28"},
        {"M2/256", m2_bytes, ORV_HASH_256_BIT, "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(hash_via_plugin(c.message, c.len)), c.digest) << c.name;
    }
}

TEST(OrvKnownAnswer, StreamingHashMatchesOneShot) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_hash* h = p.createHashInst(p.ctx, ORV_HASH_GOST, ORV_HASH_512_BIT, &err);
    ASSERT_EQ(err, 0);
    for (int round = 0; round < 2; ++round) {  // finalResult starts the instance over
        for (std::size_t off = 0; off < m2_bytes.size(); off += 7) {
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(7, m2_bytes.size() - off));
            p.updateHash(h, m2_bytes.data() + off, n, &err);
            ASSERT_EQ(err, 0);
        }
        bytes out(64);
        p.finalResult(h, out.data(), &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(out, hash_via_plugin(m2_bytes, ORV_HASH_512_BIT));
    }
    p.deleteHashInst(p.ctx, h);
}

namespace {

const bytes cipher_key = from_hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");

orv_symmetric* keyed_cipher(std::int32_t mode) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, mode, &err);
    EXPECT_EQ(err, 0);
    p.sym_setKey(s, cipher_key.data(), static_cast<std::uint32_t>(cipher_key.size()), &err);
    EXPECT_EQ(err, 0);
    return s;
}

}  // namespace

TEST(OrvKnownAnswer, BlockCipherEcbExample) {
    auto& p = plugin::get();
    orv_symmetric* s = keyed_cipher(ORV_SYMM_ECB);
    SymmAlgData data{};
    std::int32_t err = -1;
    p.sym_getData(s, &data, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(data.keySize, 32u);
    EXPECT_EQ(data.blockSize, 16u);
    bytes block = from_hex("1122334455667700ffeeddccbbaa9988");
    p.sym_encrypt(s, block.data(), 16, block.data(), 16, nullptr, 0, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(to_hex(block), "7f679d90bebc24305a468d42b9d4edcd");
    p.sym_decrypt(s, block.data(), 16, block.data(), 16, nullptr, 0, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(to_hex(block), "1122334455667700ffeeddccbbaa9988");
    p.sym_deleteInst(p.ctx, s);
}

// The CBC example of GOST R 34.13-2015 uses a two-block register (z = 2): blocks 1 and 3 form one
// ordinary CBC chain under the first half of the IV, blocks 2 and 4 another under the second.
TEST(OrvKnownAnswer, BlockCipherCbcExample) {
    auto& p = plugin::get();
    orv_symmetric* s = keyed_cipher(ORV_SYMM_CBC);
    SymmAlgData data{};
    std::int32_t err = -1;
    p.sym_getData(s, &data, &err);
    EXPECT_EQ(data.ivSize, 16u);
    struct chain {
        const char* iv;
        const char* plain;
        const char* cipher;
    } chains[] = {
        {"1234567890abcef0a1b2c3d4e5f00112", "1122334455667700ffeeddccbbaa9988112233445566778899aabbcceeff0a00",
         "689972d4a085fa4d90e52e3d6d7dcc27fe7babf1e91999e85640e8b0f49d90d0"},
        {"23344556677889901213141516171819", "00112233445566778899aabbcceeff0a2233445566778899aabbcceeff0a0011",
         "2826e661b478eca6af1e8e448d5ea5ac167688065a895c631a2d9a1560b63970"},
    };
    for (const auto& c : chains) {
        bytes iv = from_hex(c.iv);
        bytes in = from_hex(c.plain);
        bytes out(in.size());
        p.sym_encrypt(s, in.data(), 32, out.data(), 32, iv.data(), 16, &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(to_hex(out), c.cipher);
        p.sym_decrypt(s, out.data(), 32, out.data(), 32, iv.data(), 16, &err);  // in place
        ASSERT_EQ(err, 0);
        EXPECT_EQ(out, in);
    }
    p.sym_deleteInst(p.ctx, s);
}

TEST(OrvKnownAnswer, HmacStreebog) {
    bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    bytes data = from_hex("0126bdb87800af214341456563780100");
    bytes out256(32), out512(64);
    orv::hmac_streebog256(key, {data}, out256.data());
    orv::hmac_streebog512(key, {data}, out512.data());
    EXPECT_EQ(to_hex(out256), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
    EXPECT_EQ(to_hex(out512),
              "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2814f79f5000ffc0366c251e6");
}

TEST(OrvKnownAnswer, Pbkdf2Streebog512) {
    struct {
        std::uint32_t iterations;
        const char* dk;
    } cases[] = {
        {1, "64770af7f748c3b1c9ac831dbcfd85c26111b30a8a657ddc3056b80ca73e040d2854fd36811f6d825cc4ab66ec0a68a490a9e5cf5156b3a2b7eecddbf9a16b47"},
        {4096, "e52deb9a2d2aaff4e2ac9d47a41f34c20376591c67807f0477e32549dc341bc7867c09841b6d58e29d0347c996301d55df0d34e47cf68f4e3c2cdaf1d9ab86c3"},
    };
    const std::string pw = "password", salt = "salt";
    for (const auto& c : cases) {
        bytes out(64);
        orv::pbkdf2_streebog512({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
                                {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()}, c.iterations, out.data(), out.size());
        EXPECT_EQ(to_hex(out), c.dk) << c.iterations;
    }
}

// VKO on the 256-bit curve: both sides agree, the UKM changes the result, and the KEK is
// Streebog-256 of the shared point.
TEST(OrvKnownAnswer, VkoAgreement) {
    orv::private_key a, b;
    ASSERT_EQ(orv::generate_key(a), 0);
    ASSERT_EQ(orv::generate_key(b), 0);
    bytes ukm = from_hex("1d80603c8544c727");
    bytes ukm2 = from_hex("1d80603c8544c728");
    bytes ab(32), ba(32), ab2(32), raw(64), hashed(32);
    ASSERT_EQ(orv::vko256(a, b.pub, ukm, ab.data()), 0);
    ASSERT_EQ(orv::vko256(b, a.pub, ukm, ba.data()), 0);
    ASSERT_EQ(orv::vko256(a, b.pub, ukm2, ab2.data()), 0);
    EXPECT_EQ(ab, ba);
    EXPECT_NE(ab, ab2);
    ASSERT_EQ(orv::vko_point(a, b.pub, ukm, raw.data()), 0);
    orv::streebog256(raw, hashed.data());
    EXPECT_EQ(hashed, ab);
    // A point off the curve is refused.
    orv::public_key bad = b.pub;
    bad.xy[40] ^= 1;
    EXPECT_FALSE(orv::valid_point(bad));
    EXPECT_EQ(orv::vko256(a, bad, ukm, ab.data()), EKEYREJECTED);
    // UKM lengths: empty and longer than a scalar are refused, never an abort.
    EXPECT_EQ(orv::vko256(a, b.pub, {}, ab.data()), EINVAL);
    EXPECT_EQ(orv::vko_point(a, b.pub, bytes(33, 1), raw.data()), EINVAL);
    EXPECT_EQ(orv::vko_point(a, b.pub, bytes(32, 1), raw.data()), 0);
}

// The public key of a known private key: d = 1 gives the base point of tc26 B
// (x = 1, y = 8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14, big-endian).
TEST(OrvKnownAnswer, BasePointOfTc26B) {
    orv::private_key k;
    k.d = orv::secure_bytes(32);
    k.d[0] = 1;
    ASSERT_EQ(orv::complete_key(k), 0);
    bytes x(k.pub.xy.begin(), k.pub.xy.begin() + 32), y(k.pub.xy.begin() + 32, k.pub.xy.end());
    std::reverse(y.begin(), y.end());
    bytes one(32);
    one[0] = 1;
    EXPECT_EQ(x, one);
    EXPECT_EQ(to_hex(y), "8d91e471e0989cda27df505a453f2b7635294f2ddf23e3b122acc99c9e9f1e14");
}
