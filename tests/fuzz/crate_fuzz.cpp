// Fuzzes the key-container file reader. The first input byte picks the path:
//  - even: the real plug-in cipher and hash. The salt is fixed so the password-derived key comes
//    from the plug-in's cache and every input reaches the header and length checks quickly; the
//    rest of the input is the file from the IV on.
//  - odd: a clear stand-in cipher (decryption copies) and a hash that is always zero, so that
//    inputs get past the hash and the payload parsers run on fuzzer-made lengths.
// Every input is read as a console crate and as a workstation crate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/core/crate/crate.h"
#include "libcommon/core/crate/crate_test_plugin.h"

namespace {

constexpr const char* fuzz_password = "fuzz password";

struct clear_cipher {
    using create_fn = void* (*)(void*, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::int32_t*);
    using data_fn = void (*)(void*, SymmAlgData*, std::int32_t*);
    using crypt_fn = void (*)(void*, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t, const std::uint8_t*,
                              std::uint32_t, std::int32_t*);
    using delete_fn = void (*)(void*, void*);

    static void* create(void*, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::int32_t* error) {
        *error = 0;
        static int instance;
        return &instance;
    }
    static void data(void*, SymmAlgData* d, std::int32_t* error) {
        *d = SymmAlgData{32, 16, 16};
        *error = 0;
    }
    // Checks what the plug-in checks: whole blocks, room for the output.
    static void copy(void*, const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t out_n,
                     const std::uint8_t*, std::uint32_t iv_n, std::int32_t* error) {
        if (n % 16 != 0 || out_n < n || iv_n != 16) {
            *error = 22;
            return;
        }
        std::memmove(out, in, n);
        *error = 0;
    }
    static void release(void*, void*) {}

    void loadFunctions() {}

    create_fn sym_createSymAlgInstance_pass = create;
    data_fn sym_getData = data;
    crypt_fn sym_encrypt = copy;
    crypt_fn sym_decrypt = copy;
    delete_fn sym_deleteInst = release;
    bool isInit = false;
    bool isOwner = true;
    void* cryptoContext = nullptr;
    void* symmInst = nullptr;
    SymmAlgData data_{};
};

struct zero_hash {
    static void comp(void*, const std::uint8_t*, std::uint32_t, std::uint8_t* out, std::int32_t* error) {
        std::memset(out, 0, 64);
        *error = 0;
    }
    void init() { isInit = true; }

    void (*compHash)(void*, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::int32_t*) = comp;
    bool isInit = false;
    void* hashInst = nullptr;
    HashLen len = HashLen::hash_512_bit;
};

template <typename Cipher, typename Hasher>
void read_both(const std::vector<std::uint8_t>& file, Cipher& cipher, Hasher& hasher) {
    qx::crt::crate<qx::crt::console, qx::crt::meta> console;
    auto r1 = console.unpack(file.begin(), file.end(), cipher, hasher, fuzz_password);
    qx::crt::crate<qx::crt::workstation, qx::crt::meta> ws;
    auto r2 = ws.unpack(file.begin(), file.end(), cipher, hasher, fuzz_password);
    // A success must describe the bytes it came from.
    for (const auto* r : {&r1, &r2})
        if (std::holds_alternative<std::monostate>(*r) && file.size() < qx::crt::min_file_size) std::abort();
    if (std::holds_alternative<std::monostate>(r1) &&
        console.stuff().user().size() + console.stuff().k_param().size() + console.container().size() > file.size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool real = (data[0] & 1) == 0;
    // Exact-size copies, so that the sanitizers see any read past the end.
    std::vector<std::uint8_t> file;
    if (real) {
        file.assign(qx::crt::crypto_context::salt_size, 0x5A);
        file.insert(file.end(), data + 1, data + size);
        auto& p = crate_test::plugin::get();
        auto cipher = p.cipher();
        auto hasher = p.hash();
        read_both(file, cipher, hasher);
    } else {
        file.assign(data + 1, data + size);
        clear_cipher cipher;
        zero_hash hasher;
        read_both(file, cipher, hasher);
    }
    return 0;
}
