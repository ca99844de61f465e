// Hashing and the cached key imports of the message path run on many threads at once, outside
// any lock of the server; the suite name labels them concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/orvcrypto/plugin_loader.h"

using orvtest::bytes;
using orvtest::plugin;

TEST(OrvCrypto_concurrency, HashingFromManyThreads) {
    auto& p = plugin::get();
    constexpr int threads = 16, rounds = 200;
    std::vector<bytes> messages;
    std::vector<bytes> expected;
    for (int i = 0; i < threads; ++i) {
        bytes m(1000 + 37 * i, static_cast<std::uint8_t>(i));
        std::int32_t err = -1;
        orv_hash* h = p.createHashInst(p.ctx, ORV_HASH_GOST, ORV_HASH_512_BIT, &err);
        bytes d(64);
        p.compHash(h, m.data(), static_cast<std::uint32_t>(m.size()), d.data(), &err);
        p.deleteHashInst(p.ctx, h);
        messages.push_back(m);
        expected.push_back(d);
    }
    // One instance shared by all threads, and one instance per call, as the binding does.
    std::int32_t err = -1;
    orv_hash* shared = p.createHashInst(p.ctx, ORV_HASH_GOST, ORV_HASH_512_BIT, &err);
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                int i = (t + r) % threads;
                std::int32_t e = -1;
                bytes d(64);
                orv_hash* own = p.createHashInst(p.ctx, ORV_HASH_GOST, ORV_HASH_512_BIT, &e);
                p.compHash(r % 2 == 0 ? shared : own, messages[i].data(), static_cast<std::uint32_t>(messages[i].size()), d.data(), &e);
                p.deleteHashInst(p.ctx, own);
                if (e != 0 || d != expected[i]) wrong.fetch_add(1);
            }
        });
    }
    for (auto& th : pool) th.join();
    p.deleteHashInst(p.ctx, shared);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(OrvCrypto_concurrency, SessionKeyImportsFromManyThreads) {
    auto& p = plugin::get();
    std::int32_t err = -1;
    orv_symmetric* s = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &err);
    bytes key(32, 3);
    p.sym_setKey(s, key.data(), 32, &err);
    bytes iv(16, 4), msg(32, 5), ct(32);
    p.sym_encrypt(s, msg.data(), 32, ct.data(), 32, iv.data(), 16, &err);
    std::vector<bytes> blobs;
    for (int i = 0; i < 4; ++i) {
        std::string pw = "pw" + std::to_string(i);
        std::uint32_t size = 0;
        blobs.push_back(p.take(p.sym_exportKeyByPass(s, pw.c_str(), &size, &err), size));
    }
    p.sym_deleteInst(p.ctx, s);
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < 50; ++r) {
                int i = (t + r) % 4;
                std::string pw = "pw" + std::to_string(i);
                std::int32_t e = -1;
                orv_symmetric* d = p.sym_createSymAlgInstance(p.ctx, ORV_SYMM_GOST_34_12, ORV_SYMM_CBC, &e);
                p.sym_importKeyByPass(d, pw.c_str(), blobs[i].data(), static_cast<std::uint32_t>(blobs[i].size()), &e);
                bytes out(32);
                if (e == 0) p.sym_decrypt(d, ct.data(), 32, out.data(), 32, iv.data(), 16, &e);
                p.sym_deleteInst(p.ctx, d);
                if (e != 0 || out != msg) wrong.fetch_add(1);
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
