// The crypto binding used from 8 threads at once, as the channels' workers use it: messages under
// more session keys than the plug-in caches (so entries are added and evicted while others read
// them), refused keys, random bytes, hashes and context look-ups, with every result checked
// against what one thread computed before. The suite name gives it the label concurrency, which
// the ThreadSanitizer build runs.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/crypto_test_util.h"
#include "libcommon/ext/cryptoplugin.h"

namespace {

using qx::bytes;
using qx::crypto;

struct message_case {
    bytes key;
    qx::auth_iv iv;
    bytes plain;
    bytes cipher;  // as one thread computed it
    bytes digest;
};

TEST(CryptoBinding_concurrency, EightThreadsGetTheResultsOfOne) {
    const qx::auth_pass password("concurrent password");
    const qx::auth_pass wrong("not the password");
    // More keys than the plug-in's session-key cache holds (256).
    constexpr int keys = 300, threads = 8, rounds = 120;
    std::vector<message_case> cases;
    for (int i = 0; i < keys; ++i) {
        message_case c;
        c.key = qx_test::make_session_key("concurrent password");
        c.iv = crypto::get_iv();
        c.plain.assign(static_cast<std::size_t>(1 + (i * 37) % 1500), static_cast<unsigned char>(i));
        c.cipher = crypto::encrypt(c.key, password, c.iv, c.plain);
        c.digest = crypto::get_hash(c.plain);
        cases.push_back(std::move(c));
    }
    const qx::basecrypt_ptr context = crypto::build_context();

    std::atomic<int> wrong_results{0}, unexpected_errors{0};
    std::vector<std::set<bytes>> ivs(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const message_case& c = cases[static_cast<std::size_t>((t * 97 + r * 13) % keys)];
                try {
                    if (crypto::encrypt(c.key, password, c.iv, c.plain) != c.cipher) ++wrong_results;
                    bytes plain = crypto::decrypt(c.key, password, c.iv, c.cipher);
                    plain.resize(c.plain.size());
                    if (plain != c.plain) ++wrong_results;
                    if (crypto::get_hash(c.plain) != c.digest || !crypto::compare_hash(plain, c.digest)) ++wrong_results;
                    ivs[static_cast<std::size_t>(t)].insert(crypto::get_iv());
                    if (crypto::build_context() != context) ++wrong_results;
                } catch (const std::exception&) {
                    ++unexpected_errors;
                }
                if (r % 10 == 0) {
                    // A refused key is the coded error, on any thread, and leaves the others alone.
                    if (qx_test::plugin_number([&] { crypto::decrypt(c.key, wrong, c.iv, c.cipher); }) != EBADMSG)
                        ++wrong_results;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong_results.load(), 0);
    EXPECT_EQ(unexpected_errors.load(), 0);
    std::set<bytes> all;
    for (const auto& s : ivs) all.insert(s.begin(), s.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * rounds));  // no IV twice
}

}  // namespace
