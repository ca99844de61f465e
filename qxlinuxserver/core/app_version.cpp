// Version texts to numbers.
#include "qxlinuxserver/core/app_version.h"

#include <regex>

namespace qx {

app_version::app_version(const std::string& text) {
    static const std::regex pattern("([0-9]).([0-9]).([0-9])", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return;
    major_ = match[1].str()[0] - '0';
    minor_ = match[2].str()[0] - '0';
    build_ = match[3].str()[0] - '0';
}

}  // namespace qx
