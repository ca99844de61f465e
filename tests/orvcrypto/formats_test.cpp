// Round trips of every format through the plug-in's exports, and their rejection of a wrong
// password and of every single-bit flip.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "orvcrypto/formats.h"
#include "tests/orvcrypto/plugin_loader.h"

using orvtest::bytes;
using orvtest::dh;
using orvtest::plugin;

namespace {

bytes public_of(plugin& p, const bytes& kkp, int* rc = nullptr) {
    orv_container* c = nullptr;
    std::int32_t r = p.KcF_FromBytes(p.ctx, ORV_KC_KKP, kkp.data(), static_cast<std::uint32_t>(kkp.size()), &c);
    if (rc != nullptr) *rc = r;
    if (r != 0) return {};
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(p.KcF_GetPublicParam(c, ORV_KC_KKP, ORV_KC_KEY_PUBLIC_DATA, &block, &size), 0);
    bytes out = p.take(block, size);
    EXPECT_EQ(p.KcF_DeleteContainer(c, ORV_KC_KKP), 0);
    return out;
}

// Recomputes the trailing unkeyed check, as someone forging a container or blob would.
void reseal(bytes& b) {
    std::uint8_t h[32];
    orv::streebog256(orv::byte_span(b.data(), b.size() - 16), h);
    std::copy(h, h + 16, b.end() - 16);
}

}  // namespace

TEST(OrvFormats, ContainerRoundTrip) {
    auto& p = plugin::get();
    dh a(p);
    bytes kp = a.kparam();
    bytes kkp1 = a.export_kkp("secret one");
    bytes kkp2 = a.export_kkp("secret one");
    EXPECT_EQ(kkp1.size(), orv::container_size);
    EXPECT_NE(kkp1, kkp2);  // fresh salt and IV each time
    // The public part is the same for both exports, read without the password.
    bytes pub1 = public_of(p, kkp1);
    EXPECT_EQ(pub1.size(), orv::public_block_size);
    EXPECT_EQ(pub1, public_of(p, kkp2));
    EXPECT_EQ(pub1, public_of(p, kkp1));
    // An import brings the same key: the same key parameter.
    dh b(p);
    EXPECT_NE(b.kparam(), kp);
    ASSERT_EQ(b.import_kkp(kkp1, "secret one"), 0);
    EXPECT_EQ(b.kparam(), kp);
    // Key parameters are deterministic per container.
    dh c(p);
    ASSERT_EQ(c.import_kkp(kkp2, "secret one"), 0);
    EXPECT_EQ(c.kparam(), kp);
}

TEST(OrvFormats, ContainerWrongPasswordAndEveryBitFlip) {
    auto& p = plugin::get();
    dh a(p);
    bytes kkp = a.export_kkp("right");
    {
        dh b(p);
        EXPECT_EQ(b.import_kkp(kkp, "wrong"), EBADMSG);
        EXPECT_EQ(b.import_kkp(kkp, ""), EBADMSG);
        EXPECT_EQ(b.import_kkp(bytes(kkp.begin(), kkp.end() - 1), "right"), EINVAL);
        EXPECT_EQ(b.import_kkp({}, "right"), EINVAL);
    }
    dh b(p);
    bytes kp_before = b.kparam();
    for (std::size_t bit = 0; bit < kkp.size() * 8; ++bit) {
        bytes bad = kkp;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        int rc = b.import_kkp(bad, "right");
        ASSERT_NE(rc, 0) << "bit " << bit;
    }
    EXPECT_EQ(b.kparam(), kp_before);  // a refused import changes nothing
    // Forged: flips with the check fixed up are caught by the MAC (salt, public key, IV,
    // ciphertext, MAC) or the structure checks.
    for (std::size_t byte : {0u, 5u, 8u, 12u, 43u, 44u, 100u, 108u, 124u, 155u, 156u, 187u}) {
        bytes bad = kkp;
        bad[byte] ^= 0x01;
        reseal(bad);
        ASSERT_NE(b.import_kkp(bad, "right"), 0) << "byte " << byte;
    }
    EXPECT_EQ(b.kparam(), kp_before);
}

TEST(OrvFormats, ContainerFromBytesRefusesNonContainers) {
    auto& p = plugin::get();
    int rc = 0;
    public_of(p, {}, &rc);
    EXPECT_EQ(rc, EINVAL);
    public_of(p, bytes(188, 0), &rc);
    EXPECT_EQ(rc, EINVAL);
    dh a(p);
    bytes kkp = a.export_kkp("pw");
    bytes damaged = kkp;
    damaged[50] ^= 0x40;
    public_of(p, damaged, &rc);
    EXPECT_EQ(rc, EBADMSG);
    reseal(damaged);  // a forger fixes the unkeyed check: the point is off the curve
    public_of(p, damaged, &rc);
    EXPECT_EQ(rc, EKEYREJECTED);
    orv_container* c = nullptr;
    EXPECT_EQ(p.KcF_FromBytes(p.ctx, 1, kkp.data(), 10, &c), ENOTSUP);
}

TEST(OrvFormats, SessionKeyBlobRoundTripAndTampering) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    bytes key(32, 0x5a);
    p.sym_setKey(s, key.data(), 32, &err);
    std::uint32_t size = 0;
    bytes blob = p.take(p.sym_exportKeyByPass(s, "server pw", &size, &err), size);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(blob.size(), orv::key_blob_size);
    bytes iv(16, 7), msg(48, 0x33), ct(48), back(48);
    p.sym_encrypt(s, msg.data(), 48, ct.data(), 48, iv.data(), 16, &err);
    ASSERT_EQ(err, 0);

    orv_symmetric* t = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    p.sym_decrypt(t, ct.data(), 48, back.data(), 48, iv.data(), 16, &err);
    EXPECT_EQ(err, ENOKEY);  // no key yet
    p.sym_importKeyByPass(t, "other pw", blob.data(), static_cast<std::uint32_t>(blob.size()), &err);
    EXPECT_EQ(err, EBADMSG);
    for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
        bytes bad = blob;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        p.sym_importKeyByPass(t, "server pw", bad.data(), static_cast<std::uint32_t>(bad.size()), &err);
        ASSERT_NE(err, 0) << "bit " << bit;
    }
    p.sym_importKeyByPass(t, "server pw", blob.data(), static_cast<std::uint32_t>(blob.size()), &err);
    ASSERT_EQ(err, 0);
    p.sym_decrypt(t, ct.data(), 48, back.data(), 48, iv.data(), 16, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(back, msg);
    // Wrong IV length and partial blocks are refused.
    p.sym_decrypt(t, ct.data(), 48, back.data(), 48, iv.data(), 15, &err);
    EXPECT_EQ(err, EINVAL);
    p.sym_decrypt(t, ct.data(), 47, back.data(), 48, iv.data(), 16, &err);
    EXPECT_EQ(err, EINVAL);
    p.sym_deleteInst(p.ctx, s);
    p.sym_deleteInst(p.ctx, t);
}

// The file-crate use: an instance keyed from a password and a salt; the same pair gives the same
// key, another password or salt another.
TEST(OrvFormats, PasswordKeyedCipher) {
    auto& p = plugin::get();
    bytes salt(32, 1), salt2(32, 2), iv(16, 9), msg(32, 0x42);
    auto run = [&](const std::string& pw, const bytes& s) {
        std::int32_t err = -1;
        orv_symmetric* inst = p.sym_createSymAlgInstance_pass(p.ctx, pw.data(), static_cast<std::uint32_t>(pw.size()), s.data(),
                                                              static_cast<std::uint32_t>(s.size()), &err);
        EXPECT_EQ(err, 0);
        SymmAlgData data{};
        p.sym_getData(inst, &data, &err);
        EXPECT_EQ(data.ivSize, 16u);
        bytes out(32);
        p.sym_encrypt(inst, msg.data(), 32, out.data(), 32, iv.data(), 16, &err);
        EXPECT_EQ(err, 0);
        p.sym_deleteInst(p.ctx, inst);
        return out;
    };
    bytes a = run("pw", salt);
    EXPECT_EQ(a, run("pw", salt));
    EXPECT_NE(a, run("pw2", salt));
    EXPECT_NE(a, run("pw", salt2));
    std::int32_t err = -1;
    EXPECT_EQ(p.sym_createSymAlgInstance_pass(p.ctx, "pw", 2, salt.data(), 4, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
}

TEST(OrvFormats, AsymmetricPasswordEncryption) {
    auto& p = plugin::get();
    // The recipient: an administrator's key container.
    dh admin(p);
    bytes admin_kkp = admin.export_kkp("admin pw");
    bytes admin_pub = public_of(p, admin_kkp);

    // The sender, as the administrator import does it.
    std::int32_t err = -1;
    orv_asymmetric* sender = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    ASSERT_EQ(err, 0);
    std::uint32_t size = 0;
    bytes sender_pub = p.take(p.exportPublicData(sender, false, &size, &err), size);
    ASSERT_EQ(err, 0);
    bytes pair_pub = p.take(p.exportPublicData(sender, true, &size, &err), size);
    EXPECT_NE(sender_pub, pair_pub);  // the role byte differs
    p.importPublicData(sender, admin_pub.data(), static_cast<std::uint32_t>(admin_pub.size()), &err);
    ASSERT_EQ(err, 0);
    const std::string secret = "Ab3$generated!!x";
    bytes ct = p.take(p.encrypt(sender, reinterpret_cast<const std::uint8_t*>(secret.data()), static_cast<std::uint32_t>(secret.size()),
                                &size, &err),
                      size);
    ASSERT_EQ(err, 0);

    // The administrator's side opens it with its container and the sender's public data.
    orv_asymmetric* rcpt = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    p.asymm_importKeyByPass(rcpt, admin_kkp.data(), static_cast<std::uint32_t>(admin_kkp.size()), "admin pw", &err);
    ASSERT_EQ(err, 0);
    p.importPublicData(rcpt, sender_pub.data(), static_cast<std::uint32_t>(sender_pub.size()), &err);
    ASSERT_EQ(err, 0);
    bytes plain = p.take(p.decrypt(rcpt, ct.data(), static_cast<std::uint32_t>(ct.size()), &size, &err), size);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);
    for (std::size_t bit = 0; bit < ct.size() * 8; ++bit) {
        bytes bad = ct;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        std::uint8_t* out = p.decrypt(rcpt, bad.data(), static_cast<std::uint32_t>(bad.size()), &size, &err);
        ASSERT_NE(err, 0) << "bit " << bit;
        ASSERT_EQ(out, nullptr);
    }
    // Another recipient key cannot open it.
    orv_asymmetric* other = p.createAsymmetricContext(p.ctx, ORV_ASYMM_VKO_GOSTR3410, &err);
    p.importPublicData(other, sender_pub.data(), static_cast<std::uint32_t>(sender_pub.size()), &err);
    EXPECT_EQ(p.decrypt(other, ct.data(), static_cast<std::uint32_t>(ct.size()), &size, &err), nullptr);
    EXPECT_EQ(err, EBADMSG);

    // The key pair survives export and import.
    bytes pair_kkp = p.take(p.asymm_exportKeyByPass(sender, "pair pw", &size, &err), size);
    ASSERT_EQ(err, 0);
    bytes pub_from_kkp = public_of(p, pair_kkp);
    EXPECT_EQ(pub_from_kkp, pair_pub);
    p.destroyAsymmetricContext(p.ctx, sender);
    p.destroyAsymmetricContext(p.ctx, rcpt);
    p.destroyAsymmetricContext(p.ctx, other);
}

TEST(OrvFormats, KeyParameterChecks) {
    auto& p = plugin::get();
    dh a(p), b(p);
    bytes kp = a.kparam();
    ASSERT_EQ(kp.size(), orv::kparam_size);
    for (std::size_t bit = 0; bit < kp.size() * 8; ++bit) {
        bytes bad = kp;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_NE(b.set_kparam(bad), 0) << "bit " << bit;
    }
    EXPECT_EQ(b.set_kparam({}), EINVAL);
    EXPECT_EQ(b.set_kparam(kp), 0);
}

// The KEK cache: importing the same blob again does not run the KDF again.
TEST(OrvFormats, DerivedKeysAreCached) {
    orv::secure_bytes key(32);
    key[0] = 1;
    std::vector<std::uint8_t> blob;
    const std::string pw = "cache pw";
    orv::byte_span pws(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size());
    ASSERT_EQ(orv::key_blob_seal(key, pws, blob), 0);
    auto hits = orv::kek_cache_hits();
    orv::secure_bytes out;
    ASSERT_EQ(orv::key_blob_open(blob, pws, out), 0);
    ASSERT_EQ(orv::key_blob_open(blob, pws, out), 0);
    EXPECT_EQ(orv::kek_cache_hits(), hits + 2);  // the seal primed the cache
    EXPECT_TRUE(orv::equal_ct(out, key));
    orv::kek_cache_clear();
    ASSERT_EQ(orv::key_blob_open(blob, pws, out), 0);
    EXPECT_EQ(orv::kek_cache_hits(), hits + 2);
    EXPECT_TRUE(orv::equal_ct(out, key));
    const std::string wrong = "cache pwX";
    EXPECT_EQ(orv::key_blob_open(blob, {reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size()}, out), EBADMSG);
}

// The cache is bounded: keys of many other passwords push an old one out, which then derives
// again and still opens its blob.
TEST(OrvFormats, DerivedKeyCacheIsBounded) {
    orv::kek_cache_clear();
    orv::secure_bytes key(32);
    key[5] = 9;
    auto span_of = [](const std::string& s) { return orv::byte_span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const std::string first = "bounded pw";
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(orv::key_blob_seal(key, span_of(first), blob), 0);
    orv::secure_bytes out;
    auto hits = orv::kek_cache_hits();
    ASSERT_EQ(orv::key_blob_open(blob, span_of(first), out), 0);
    EXPECT_EQ(orv::kek_cache_hits(), hits + 1);
    // Each seal under a new password adds two entries.
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> other;
        ASSERT_EQ(orv::key_blob_seal(key, span_of("other pw " + std::to_string(i)), other), 0);
    }
    hits = orv::kek_cache_hits();
    ASSERT_EQ(orv::key_blob_open(blob, span_of(first), out), 0);
    EXPECT_EQ(orv::kek_cache_hits(), hits);  // evicted: derived again
    EXPECT_TRUE(orv::equal_ct(out, key));
}
