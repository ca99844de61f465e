// A program or database version as three numbers, parsed from a text such as "2.3.0".
#pragma once

#include <string>

namespace qx {

struct app_version {
    app_version() = default;
    // Takes the first "digit, any character, digit, any character, digit" found anywhere in the
    // text; without one all three numbers stay 0.
    explicit app_version(const std::string& text);

    int major_ = 0;
    int minor_ = 0;
    int build_ = 0;
};

}  // namespace qx
