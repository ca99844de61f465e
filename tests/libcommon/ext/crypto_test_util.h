// Key material for the crypto tests, made through the plug-in wrappers on the shared context.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"

namespace qx_test {

// Folder of the built plug-in.
inline std::string plugin_dir() {
    const char* dir = std::getenv("QX_PLUGIN_DIR");
    if (dir != nullptr && *dir != 0) return dir;
#ifdef QX_TEST_PLUGIN_DIR
    return QX_TEST_PLUGIN_DIR;
#else
    return ".";
#endif
}

// The plug-in's number that a coded error raised by f carries ("Cryptoplugin error (N)"): -1 when
// nothing is raised, -2 for an error of another code or of any other type.
template <typename F>
int plugin_number(F&& f) {
    try {
        f();
    } catch (const qx::qxls_exception& e) {
        if (e.code() != qx::exception_codes::cryptoplugin_error) return -2;
        const std::string what = e.what();
        const std::string head = "Cryptoplugin error (";
        const auto at = what.find(head);
        return at == std::string::npos ? -2 : std::atoi(what.c_str() + at + head.size());
    } catch (...) {
        return -2;
    }
    return -1;
}

// A random 32-byte key exported as a session-key blob under Password.
inline qx::bytes make_session_key(const char* Password) {
    qx::basecrypt_ptr context = qx::crypto::build_context();
    Symmetric symm(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), SymmAlgDef::Gost_34_12,
                   SymmAlgMode::cbc, true);
    symm.loadFunctions();
    symm.init();
    qx::bytes key = qx::crypto::std_random(32);
    std::int32_t error = 0;
    symm.sym_setKey(symm.symmInst, key.data(), 32, &error);
    if (error != 0) throw std::runtime_error("sym_setKey " + std::to_string(error));
    std::uint32_t size = 0;
    void* block = symm.sym_exportKeyByPass(symm.symmInst, Password, &size, &error);
    LibMemoryOwner blob = context->own(block, size);
    if (error != 0) throw std::runtime_error("sym_exportKeyByPass " + std::to_string(error));
    return blob.copy();
}

// A new Diffie-Hellman key container under Password.
inline qx::bytes make_kkp(const char* Password) {
    qx::basecrypt_ptr context = qx::crypto::build_context();
    DiffieHellman dh(qx::crypto::get_lib()->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true);
    dh.init();
    std::int32_t error = 0;
    std::uint32_t size = 0;
    void* block = dh.DiffieHellman_exportByPass(dh.diffHellInst, Password, &size, &error);
    LibMemoryOwner kkp = context->own(block, size);
    if (error != 0) throw std::runtime_error("DiffieHellman_exportByPass " + std::to_string(error));
    return kkp.copy();
}

// The key parameter of a Diffie-Hellman instance.
inline qx::bytes key_parameter(DiffieHellman& Dh) {
    std::int32_t error = 0;
    std::uint32_t size = 0;
    void* block = Dh.DiffieHellman_getAdditionalPrivateParams(Dh.diffHellInst, &size, &error);
    LibMemoryOwner kparam = qx::crypto::build_context()->own(block, size);
    if (error != 0) throw std::runtime_error("getAdditionalPrivateParams " + std::to_string(error));
    return kparam.copy();
}

}  // namespace qx_test
