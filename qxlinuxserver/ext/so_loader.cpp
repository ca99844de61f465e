#include "qxlinuxserver/ext/so_loader.h"

#include <dlfcn.h>

#include <algorithm>

#include "libcommon/core/qxls_exception.h"

namespace qx::db {

void* so_open(const std::string& library, int flags, std::span<const std::string_view> names,
              std::span<void*> functions, std::string_view file, int line) {
    std::fill(functions.begin(), functions.end(), nullptr);
    dlerror();
    void* handle = dlopen(library.c_str(), flags);
    if (handle == nullptr) {
        if (const char* error = dlerror())
            qxls_exception::throw_exception(e_internal, exception_codes::dl_error, false, file, line,
                                            std::string(error));
        qxls_exception::throw_exception(e_internal, exception_codes::file_not_found, false, file, line, library);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The names are literals, so data() is terminated.
        void* address = dlsym(handle, names[i].data());
        if (address == nullptr) {
            dlclose(handle);
            std::fill(functions.begin(), functions.end(), nullptr);
            qxls_exception::throw_exception(e_internal, exception_codes::dl_function_not_found, false, file, line,
                                            names[i]);
        }
        functions[i] = address;
    }
    return handle;
}

void so_close(void*& handle, std::span<void*> functions) noexcept {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
    std::fill(functions.begin(), functions.end(), nullptr);
}

}  // namespace qx::db
