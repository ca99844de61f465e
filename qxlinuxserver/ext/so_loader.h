// Opening a client library with dlopen and resolving its function table by name, shared by the
// run-time bindings of the database client libraries.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qx::db {

// Opens `library` with the dlopen `flags` and resolves each of `names` into the matching slot of
// `functions`; returns the handle. On failure nothing stays open, `functions` is cleared and a
// qxls_exception naming the cause is raised with `file` and `line` as its site.
void* so_open(const std::string& library, int flags, std::span<const std::string_view> names,
              std::span<void*> functions, std::string_view file, int line);

// Closes `handle` (if any) and clears `functions`.
void so_close(void*& handle, std::span<void*> functions) noexcept;

}  // namespace qx::db
