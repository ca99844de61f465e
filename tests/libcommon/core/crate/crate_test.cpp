// Key-container file: byte layout, round trips of both payloads, and the reader's failure codes,
// all through the real crypto plug-in.
#include "libcommon/core/crate/crate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "libcommon/core/crate/crate_test_plugin.h"

namespace {

using qx::crt::byte_vector;
using ws_crate = qx::crt::crate<qx::crt::workstation, qx::crt::meta>;
using console_crate = qx::crt::crate<qx::crt::console, qx::crt::meta>;

constexpr const char* password = "Correct horse 1";

byte_vector sequence(std::size_t n, std::uint8_t start) {
    byte_vector out(n);
    std::iota(out.begin(), out.end(), start);
    return out;
}

qx::crt::crypto_context fixed_crypto() { return qx::crt::crypto_context(sequence(32, 0x10), sequence(16, 0xA0)); }

template <typename Crate>
qx::crt::pack_result pack(Crate& c, std::string_view pass = password) {
    auto& p = crate_test::plugin::get();
    auto cipher = p.cipher();
    auto hash = p.hash();
    return c.pack(cipher, hash, pass);
}

template <typename Crate>
int unpack(Crate& c, const byte_vector& file, std::string_view pass = password) {
    auto& p = crate_test::plugin::get();
    auto cipher = p.cipher();
    auto hash = p.hash();
    auto result = c.unpack(file.begin(), file.end(), cipher, hash, pass);
    if (const int* error = std::get_if<int>(&result)) return *error;
    return 0;
}

byte_vector file_of(qx::crt::pack_result result) {
    if (const int* error = std::get_if<int>(&result)) ADD_FAILURE() << "packing failed with " << *error;
    auto* bytes = std::get_if<byte_vector>(&result);
    return bytes != nullptr ? *bytes : byte_vector();
}

// Raw CBC over a plaintext block with the file's password-derived key, for hand-made files.
byte_vector cbc(const byte_vector& block, bool encrypt, std::string_view pass = password) {
    auto& p = crate_test::plugin::get();
    auto cipher = p.cipher();
    const auto crypto = fixed_crypto();
    EXPECT_EQ(qx::crt::encdec::init(cipher, pass, crypto.salt().data(), 32), 0);
    byte_vector out(block.size());
    const int error = encrypt ? qx::crt::encdec::encrypt(cipher, block.data(), block.size(), out.data(), out.size(),
                                                         crypto.iv().data(), 16)
                              : qx::crt::encdec::decrypt(cipher, block.data(), block.size(), out.data(), out.size(),
                                                         crypto.iv().data(), 16);
    EXPECT_EQ(error, 0);
    return out;
}

byte_vector digest(const std::uint8_t* data, std::size_t n) {
    auto hash = crate_test::plugin::get().hash();
    qx::crt::hash::try_init(hash);
    byte_vector out(64);
    EXPECT_EQ(qx::crt::hash::compute(hash, data, n, out.data()), 0);
    return out;
}

// A file from a plaintext block: header fields as given, the payload, fill, a hash of hash_length
// bytes (the real digest, cut) and a container.
struct handmade {
    std::uint8_t version = 0;
    byte_vector payload;
    int fill = -1;  // -1: the proper fill
    std::uint8_t hash_length = 64;
    std::uint32_t declared_payload = 0xFFFFFFFF;  // the real length unless set
    bool damage_hash = false;
    byte_vector container;

    byte_vector build() const {
        const std::size_t f = fill < 0 ? qx::crt::fill_size(payload.size()) : static_cast<std::size_t>(fill);
        byte_vector block(16, 0);
        block[0] = version;
        block[1] = static_cast<std::uint8_t>(f);
        block[2] = hash_length;
        const std::uint32_t p = declared_payload == 0xFFFFFFFF ? static_cast<std::uint32_t>(payload.size()) : declared_payload;
        qx::crt::le::put_u32(block.data() + 3, p);
        block.insert(block.end(), payload.begin(), payload.end());
        block.resize(block.size() + f, 0);
        byte_vector h = digest(block.data(), block.size());
        h.resize(hash_length, 0);
        if (damage_hash) h[0] ^= 1;
        block.insert(block.end(), h.begin(), h.end());
        block.resize((block.size() + 15) / 16 * 16, 0);  // the cipher takes whole blocks
        const auto crypto = fixed_crypto();
        byte_vector file(crypto.salt().begin(), crypto.salt().end());
        file.insert(file.end(), crypto.iv().begin(), crypto.iv().end());
        const byte_vector sealed = cbc(block, true);
        file.insert(file.end(), sealed.begin(), sealed.end());
        file.insert(file.end(), container.begin(), container.end());
        return file;
    }
};

byte_vector console_payload(const std::string& user, const byte_vector& k_param) {
    return qx::crt::console(user, k_param).serialize();
}

TEST(CrateLayout, KnownWorkstationFileByteForByte) {
    const byte_vector container = {0xC0, 0xC1, 0xC2};
    ws_crate c(byte_vector(container), qx::crt::workstation({}, "a", 0x1234), fixed_crypto());
    const byte_vector file = file_of(pack(c));

    // P = 8, F = 8: the encrypted block is 16 + 8 + 8 + 64 = 96 bytes.
    ASSERT_EQ(file.size(), 144u + container.size());
    EXPECT_EQ(c.meta().payload_size(), 8u);
    EXPECT_EQ(c.meta().padding(), 8u);
    EXPECT_EQ(c.meta().hash_size(), 64u);
    EXPECT_EQ(byte_vector(file.begin(), file.begin() + 32), sequence(32, 0x10));
    EXPECT_EQ(byte_vector(file.begin() + 32, file.begin() + 48), sequence(16, 0xA0));
    EXPECT_EQ(byte_vector(file.end() - 3, file.end()), container);

    const byte_vector plain = cbc(byte_vector(file.begin() + 48, file.begin() + 144), false);
    const byte_vector expected_head = {
        0x00, 0x08, 0x40, 0x08, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // header
        0x01, 0x00, 0x00, 0x01, 0x00, 'a', 0x34, 0x12,                          // payload
        0, 0, 0, 0, 0, 0, 0, 0,                                                 // fill
    };
    EXPECT_EQ(byte_vector(plain.begin(), plain.begin() + 32), expected_head);
    EXPECT_EQ(byte_vector(plain.begin() + 32, plain.end()), digest(plain.data(), 32));
}

TEST(CrateLayout, WorkstationPayloadFields) {
    const qx::crt::workstation ws({0xAA, 0xBB}, "host", 70000 & 0xFFFF);
    const byte_vector expected = {0x01, 0x02, 0x00, 0xAA, 0xBB, 0x04, 0x00, 'h', 'o', 's', 't', 0x70, 0x11};
    EXPECT_EQ(ws.serialize(), expected);
    EXPECT_EQ(console_payload("ab", {0x01}), (byte_vector{0x00, 0x02, 0x00, 'a', 'b', 0x01, 0x00, 0x01}));
}

TEST(CrateLayout, FillBringsPayloadToWholeBlocks) {
    struct row {
        std::size_t key;  // public-key length; P = 7 + key with an empty address
        std::size_t payload;
        std::size_t fill;
    };
    const row rows[] = {{0, 7, 9}, {1, 8, 8}, {9, 16, 0}, {10, 17, 15}, {24, 31, 1}, {25, 32, 0}, {26, 33, 15}, {100, 107, 5}};
    for (const auto& r : rows) {
        ws_crate c(byte_vector{}, qx::crt::workstation(byte_vector(r.key, 7), "", 1), fixed_crypto());
        const byte_vector head = c.serialize_payload(64);
        EXPECT_EQ(c.meta().payload_size(), r.payload) << r.key;
        EXPECT_EQ(c.meta().padding(), r.fill) << r.key;
        EXPECT_EQ(head.size(), 16 + r.payload + r.fill) << r.key;
        EXPECT_TRUE(std::all_of(head.end() - static_cast<long>(r.fill), head.end(), [](auto b) { return b == 0; }));
        const byte_vector file = file_of(pack(c));
        EXPECT_EQ(file.size(), 48 + 16 + r.payload + r.fill + 64) << r.key;
    }
    EXPECT_EQ(qx::crt::fill_size(0), 16u);
    EXPECT_EQ(qx::crt::fill_size(16), 0u);
}

TEST(CrateRoundTrip, WorkstationPayload) {
    struct row {
        byte_vector key;
        std::string address;
        std::uint16_t port;
        byte_vector container;
    };
    const row rows[] = {
        {{}, "a", 1, {}},
        {sequence(71, 1), "server.example.org", 8181, sequence(204, 3)},
        {byte_vector(65535, 0x5A), std::string(65535, 'h'), 65535, {0}},
    };
    for (const auto& r : rows) {
        ws_crate out(byte_vector(r.container), qx::crt::workstation(r.key, r.address, r.port), fixed_crypto());
        const byte_vector file = file_of(pack(out));
        ws_crate in;
        ASSERT_EQ(unpack(in, file), 0);
        EXPECT_EQ(in.stuff().pub_key(), r.key);
        EXPECT_EQ(in.stuff().address(), r.address);
        EXPECT_EQ(in.stuff().port(), r.port);
        EXPECT_EQ(in.container(), r.container);
        EXPECT_EQ(in.crypto_cxt().salt(), fixed_crypto().salt());
        EXPECT_EQ(in.crypto_cxt().iv(), fixed_crypto().iv());
        EXPECT_EQ(in.meta().payload_size(), out.meta().payload_size());
    }
}

TEST(CrateRoundTrip, ConsolePayload) {
    struct row {
        std::string user;
        byte_vector k_param;
        byte_vector container;
    };
    const row rows[] = {
        {"admin", sequence(78, 9), sequence(204, 1)},
        {"", {}, {}},
        {std::string(65535, 'u'), byte_vector(65535, 0xEE), sequence(5, 0)},
    };
    for (const auto& r : rows) {
        console_crate out(byte_vector(r.container), qx::crt::console(r.user, r.k_param), fixed_crypto());
        const byte_vector file = file_of(pack(out));
        console_crate in;
        ASSERT_EQ(unpack(in, file), 0);
        EXPECT_EQ(in.stuff().user(), r.user);
        EXPECT_EQ(in.stuff().k_param(), r.k_param);
        EXPECT_EQ(in.container(), r.container);
    }
}

TEST(CrateRoundTrip, RandomSaltAndIvDiffer) {
    console_crate a(byte_vector{1}, qx::crt::console("x", {2}), qx::crt::crypto_context(sequence(32, 1), sequence(16, 1)));
    console_crate b(byte_vector{1}, qx::crt::console("x", {2}), qx::crt::crypto_context(sequence(32, 2), sequence(16, 1)));
    const byte_vector fa = file_of(pack(a)), fb = file_of(pack(b));
    ASSERT_EQ(fa.size(), fb.size());
    EXPECT_NE(byte_vector(fa.begin() + 48, fa.end() - 1), byte_vector(fb.begin() + 48, fb.end() - 1));
    console_crate in;
    EXPECT_EQ(unpack(in, fb), 0);
}

TEST(CratePack, RefusesFieldsBeyondTheirLengthPrefix) {
    ws_crate big_key(byte_vector{}, qx::crt::workstation(byte_vector(65536, 1), "a", 1), fixed_crypto());
    EXPECT_EQ(std::get<int>(pack(big_key)), 90);
    ws_crate big_address(byte_vector{}, qx::crt::workstation({}, std::string(65536, 'a'), 1), fixed_crypto());
    EXPECT_EQ(std::get<int>(pack(big_address)), 90);
    console_crate big_user(byte_vector{}, qx::crt::console(std::string(65536, 'u'), {}), fixed_crypto());
    EXPECT_EQ(std::get<int>(pack(big_user)), 90);
}

TEST(CrateUnpack, FailureTable) {
    const byte_vector good_payload = console_payload("admin", {1, 2, 3});
    struct row {
        const char* what;
        byte_vector file;
        int code;
    };
    std::vector<row> rows;
    rows.push_back({"empty file", {}, 90});
    rows.push_back({"63 bytes", byte_vector(63, 0), 90});
    {
        handmade h;
        h.payload = good_payload;
        byte_vector file = h.build();
        file.resize(63);
        rows.push_back({"valid file cut to 63 bytes", file, 90});
    }
    {
        handmade h;
        h.version = 1;
        h.payload = good_payload;
        rows.push_back({"version 1", h.build(), 42});
    }
    {
        handmade h;
        h.payload = qx::crt::workstation({}, "a", 1).serialize();
        rows.push_back({"workstation payload read as console", h.build(), 42});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.hash_length = 32;
        rows.push_back({"hash length 32", h.build(), 22});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.hash_length = 0;
        rows.push_back({"hash length 0", h.build(), 22});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.damage_hash = true;
        rows.push_back({"hash mismatch", h.build(), 74});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.declared_payload = 131076;
        rows.push_back({"payload above the limit", h.build(), 42});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.declared_payload = 0xFFFFFFF0;
        rows.push_back({"payload length near 2^32", h.build(), 42});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.declared_payload = 4104;  // P + F = 4112: whole blocks, past the file
        rows.push_back({"declared payload past the file", h.build(), 90});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.fill = 4;  // P = 13 takes 3
        rows.push_back({"block not a multiple of 16", h.build(), 90});
    }
    {
        handmade h;
        h.payload = good_payload;
        h.fill = 255;
        rows.push_back({"fill of 255", h.build(), 90});
    }
    {
        handmade h;
        h.payload = {0x00, 0x10, 0x00, 'a'};  // a user name of 16 bytes in a 4-byte payload
        rows.push_back({"user name past the payload", h.build(), 74});
    }
    {
        handmade h;
        h.payload = {0x00, 0x01, 0x00, 'a', 0x05, 0x00, 1};  // key parameter of 5 bytes, 1 present
        rows.push_back({"key parameter past the payload", h.build(), 74});
    }
    {
        handmade h;
        h.payload = {0x00, 0x01, 0x00, 'a', 0x05};  // key-parameter length cut in half
        rows.push_back({"length prefix cut", h.build(), 74});
    }
    {
        handmade h;
        rows.push_back({"empty payload", h.build(), 42});
    }
    for (const auto& r : rows) {
        console_crate c;
        EXPECT_EQ(unpack(c, r.file), r.code) << r.what;
    }

    handmade ok;
    ok.payload = good_payload;
    ok.container = {9, 9};
    console_crate c;
    ASSERT_EQ(unpack(c, ok.build()), 0) << "the hand-made file itself is valid";
    EXPECT_EQ(c.stuff().user(), "admin");
    EXPECT_EQ(c.container(), (byte_vector{9, 9}));
}

TEST(CrateUnpack, EveryFlippedBitOfTheEncryptedBlockFails) {
    console_crate out(sequence(10, 0), qx::crt::console("admin", sequence(78, 1)), fixed_crypto());
    const byte_vector file = file_of(pack(out));
    const std::size_t block_end = file.size() - 10;
    // The IV and the whole encrypted block; the salt would change the key (a KDF per case).
    for (std::size_t byte = 32; byte < block_end; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            byte_vector damaged = file;
            damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
            console_crate in;
            const int code = unpack(in, damaged);
            ASSERT_TRUE(code == 42 || code == 22 || code == 74 || code == 90) << byte << ":" << bit << " gave " << code;
        }
    }
    // A changed salt derives another key.
    for (std::size_t byte : {std::size_t{0}, std::size_t{31}}) {
        byte_vector damaged = file;
        damaged[byte] ^= 0x80;
        console_crate in;
        EXPECT_NE(unpack(in, damaged), 0) << byte;
    }
}

TEST(CrateUnpack, WrongPasswordFails) {
    console_crate out(sequence(10, 0), qx::crt::console("admin", sequence(78, 1)), fixed_crypto());
    const byte_vector file = file_of(pack(out));
    for (const char* wrong : {"correct horse 1", "Correct horse", "Correct horse 12", ""}) {
        console_crate in;
        const int code = unpack(in, file, wrong);
        EXPECT_NE(code, 0) << wrong;
    }
}

TEST(CrateUnpack, TruncationsNeverReadPastTheData) {
    console_crate out(sequence(20, 0), qx::crt::console("admin", sequence(78, 1)), fixed_crypto());
    const byte_vector file = file_of(pack(out));
    const std::size_t block_end = file.size() - 20;
    for (std::size_t n = 0; n < file.size(); ++n) {
        // An exact copy, so that the sanitizers see any read past its end.
        const byte_vector cut(file.begin(), file.begin() + static_cast<long>(n));
        console_crate in;
        const int code = unpack(in, cut);
        if (n < 64)
            EXPECT_EQ(code, 90) << n;
        else if (n < block_end)
            EXPECT_EQ(code, 90) << n;
        else {
            EXPECT_EQ(code, 0) << n;
            EXPECT_EQ(in.container(), byte_vector(file.begin() + static_cast<long>(block_end), file.begin() + static_cast<long>(n)));
        }
    }
}

TEST(CrateCrypto, HashValidateAndSizes) {
    auto& p = crate_test::plugin::get();
    auto h512 = p.hash();
    Hash h256(true, HashLen::hash_256_bit, HashAlgDef::gost, p.context, p.lib);
    EXPECT_EQ(qx::crt::hash::size(h512), 64u);
    EXPECT_EQ(qx::crt::hash::size(h256), 32u);
    qx::crt::hash::try_init(h512);
    ASSERT_TRUE(h512.isInit);
    const byte_vector data = sequence(40, 0);
    byte_vector d = digest(data.data(), data.size());
    EXPECT_EQ(std::get<bool>(qx::crt::hash::validate(h512, data.data(), data.size(), d.data(), 64)), true);
    d[63] ^= 1;
    EXPECT_EQ(std::get<bool>(qx::crt::hash::validate(h512, data.data(), data.size(), d.data(), 64)), false);
    EXPECT_EQ(std::get<int>(qx::crt::hash::validate(h512, data.data(), data.size(), d.data(), 32)), 22);
}

TEST(CrateCrypto, CipherReinitReleasesTheFormerInstance) {
    auto cipher = crate_test::plugin::get().cipher();
    const auto crypto = fixed_crypto();
    ASSERT_EQ(qx::crt::encdec::init(cipher, password, crypto.salt().data(), 32), 0);
    ASSERT_EQ(qx::crt::encdec::init(cipher, "other", crypto.salt().data(), 32), 0);
    EXPECT_TRUE(cipher.isInit);
    EXPECT_EQ(cipher.data_.blockSize, 16u);
    EXPECT_EQ(cipher.data_.ivSize, 16u);
    // A partial block is the plug-in's EINVAL, passed back as it is.
    byte_vector buf(15);
    EXPECT_EQ(qx::crt::encdec::encrypt(cipher, buf.data(), buf.size(), buf.data(), buf.size(), crypto.iv().data(), 16), 22);
}

TEST(CrateTypes, CryptoContextCopiesAtMostItsSizes) {
    const byte_vector long_salt = sequence(40, 1), short_iv = sequence(4, 1);
    const qx::crt::crypto_context c(long_salt, short_iv);
    EXPECT_EQ(byte_vector(c.salt().begin(), c.salt().end()), sequence(32, 1));
    EXPECT_EQ(byte_vector(c.iv().begin(), c.iv().end()), (byte_vector{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const qx::crt::crypto_context zero;
    EXPECT_TRUE(std::all_of(zero.salt().begin(), zero.salt().end(), [](auto b) { return b == 0; }));
    qx::crt::meta m;
    EXPECT_EQ(m.payload_size(), 0u);
    EXPECT_EQ(m.version(), qx::crt::crate_version::v1);
}

}  // namespace
