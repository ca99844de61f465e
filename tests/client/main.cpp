// qxlsd-client: the test tree's command-line client of the server. One subcommand per task:
//   admin-file USER FILE   writes a console key-container file for the administrator USER.
// The password comes from QX_AUTH_PASS, or is asked for twice on the terminal. Exit status 0 on
// success, 1 on failure, 2 on a usage error.
#include <bsd/readpassphrase.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/secure_string.h"
#include "tests/client/admin_file.h"

namespace {

constexpr std::size_t password_buffer = 255;
constexpr std::size_t min_password = 6;

constexpr const char* usage =
    "Usage: qxlsd-client SUBCOMMAND [ARGUMENTS]\n"
    "\n"
    "Subcommands:\n"
    "  admin-file USER FILE  write a console key-container file for the administrator USER;\n"
    "                        the password comes from QX_AUTH_PASS or is asked for twice.\n"
    "                        FILE is created mode 0600 and must not exist.\n"
    "  help                  show this text\n";

qx::secure_string ask(const char* prompt) {
    qx::secure_string out;
    out->resize(password_buffer);
    if (::readpassphrase(prompt, out->data(), password_buffer, 0) == nullptr) return qx::secure_string();
    out->resize(std::strlen(out->c_str()));
    return out;
}

int admin_file(const std::vector<std::string_view>& args) {
    if (args.size() != 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string user(args[0]), file(args[1]);
    if (user.empty()) {
        std::fputs("qxlsd-client: the user name is empty\n", stderr);
        return 2;
    }
    qx::secure_string password = qx::env_password();
    if (password->empty()) {
        password = ask("Password:");
        if (password != ask("Confirm:")) {
            std::fputs("qxlsd-client: the passwords are not equal\n", stderr);
            return 1;
        }
    }
    if (password->size() < min_password) {
        std::fprintf(stderr, "qxlsd-client: the password is shorter than %zu characters\n", min_password);
        return 1;
    }
    qx::test_client::write_admin_file(file, user, password);
    std::printf("%s: console key-container file for \"%s\"\n", file.c_str(), user.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        const std::vector<std::string_view> rest(args.begin() + 1, args.end());
        if (args[0] == "admin-file") return admin_file(rest);
        if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        std::fprintf(stderr, "qxlsd-client: unknown subcommand \"%.*s\"\n%s", static_cast<int>(args[0].size()), args[0].data(), usage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxlsd-client: %s\n", e.what());
        return 1;
    }
}
