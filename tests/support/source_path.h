// Files of the source tree for tests: found under $QX_SOURCE_DIR, else the tree the tests were
// built from.
#pragma once

#include <cstdlib>
#include <string>

namespace qx::test {

inline std::string source_dir() {
    const char* root = std::getenv("QX_SOURCE_DIR");
#ifdef QX_SOURCE_DIR
    if (root == nullptr) root = QX_SOURCE_DIR;
#endif
    return root != nullptr ? root : ".";
}

inline std::string source_path(const std::string& relative) { return source_dir() + "/" + relative; }

}  // namespace qx::test
