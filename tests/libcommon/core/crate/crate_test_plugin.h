// The built crypto plug-in for key-container file tests and the fuzz harness: the library opened
// from $QX_PLUGIN_DIR (else the build's lib/ beside the test binary) and one context over it.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "crypto-plugin-headers/orvwrappers.h"

namespace crate_test {

inline std::string plugin_file() {
    const char* dir = std::getenv("QX_PLUGIN_DIR");
    if (dir != nullptr && *dir != 0) return std::string(dir) + "/liborvcrypto.so";
    // BUILD/tests/fuzz/NAME or BUILD/tests/NAME: the plug-in lies in BUILD/lib.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    for (int up = 0; up < 3 && !path.empty(); ++up) {
        path = path.substr(0, path.rfind('/'));
        const std::string candidate = path + "/lib/liborvcrypto.so";
        if (::access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return "liborvcrypto.so";
}

// Process-wide: the library and the context stay for the life of the test program.
struct plugin {
    void* lib = nullptr;
    orv_context* context = nullptr;

    static plugin& get() {
        static plugin p;
        return p;
    }

    Hash hash() const { return Hash(true, HashLen::hash_512_bit, HashAlgDef::gost, context, lib); }
    Symmetric cipher() const { return Symmetric(true, context, lib); }

private:
    plugin() {
        const std::string file = plugin_file();
        lib = ::dlopen(file.c_str(), RTLD_NOW);
        if (lib == nullptr) throw std::runtime_error("cannot load " + file);
        auto create = reinterpret_cast<decltype(&::createCryptoContextByParams)>(::dlsym(lib, "createCryptoContextByParams"));
        if (create == nullptr) throw std::runtime_error("no createCryptoContextByParams");
        std::array<std::uint8_t, 32> seed{};
        SeqParams params{0, false, seed.data(), static_cast<std::uint32_t>(seed.size())};
        std::int32_t error = 0;
        context = create(&params, &error);
        if (error != 0 || context == nullptr) throw std::runtime_error("no plug-in context");
    }
};

}  // namespace crate_test
