// qxlsd-client: the test tree's command-line client of the server. One subcommand per task:
//   admin-file USER FILE   writes a console key-container file for the administrator USER;
//   agent, mail, console   connect to a port, authenticate the server and talk to it.
// The password comes from QX_AUTH_PASS, or is asked for on the terminal. Exit status 0 on
// success, 1 on failure, 2 on a usage error.
#include <bsd/readpassphrase.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/secure_string.h"
#include "tests/client/admin_file.h"
#include "tests/client/key_file.h"
#include "tests/client/session.h"

namespace {

constexpr std::size_t password_buffer = 255;
constexpr std::size_t min_password = 6;

constexpr const char* usage =
    "Usage: qxlsd-client SUBCOMMAND [ARGUMENTS]\n"
    "\n"
    "Subcommands:\n"
    "  admin-file USER FILE       write a console key-container file for the administrator USER;\n"
    "                             the password comes from QX_AUTH_PASS or is asked for twice.\n"
    "                             FILE is created mode 0600 and must not exist.\n"
    "  agent [OPTIONS] JSON...    send each JSON text as an agent message; prints the message id\n"
    "                             and whether the server stored it\n"
    "  mail [OPTIONS]             fetch, print and confirm every mail waiting for the station\n"
    "  console [OPTIONS] JSON...  send each JSON text as a console command; prints each reply\n"
    "  help                       show this text\n"
    "\n"
    "Options of agent, mail and console:\n"
    "  --key FILE            the peer's key-container file: a console file (admin-file) or a\n"
    "                        workstation file (qxlsd --kkp FILE -w); its password comes from\n"
    "                        QX_AUTH_PASS or is asked for\n"
    "  --server-kparam HEX   key parameter of the server's container (authKParam of the\n"
    "                        \"!Server\" key-container row); the server must prove it\n"
    "  --host HOST           server address; default the workstation file's, else 127.0.0.1\n"
    "  --port PORT           server port; default the workstation file's\n"
    "  --timeout MS          limit of each wait, 1 to 60000; default 10000\n";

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

struct peer_options {
    std::string key_file;
    std::string server_kparam;
    std::string host;
    std::optional<std::uint16_t> port;
    long timeout = 10000;
    std::vector<std::string> texts;
};

bool number(std::string_view text, long low, long high, long& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

// Options first, then the texts; false after printing what is wrong.
bool parse_peer(const std::vector<std::string_view>& args, bool texts, peer_options& out) {
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string_view name = args[i];
        if (name == "--") {
            ++i;
            break;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "qxlsd-client: %.*s needs a value\n", static_cast<int>(name.size()), name.data());
            return false;
        }
        const std::string_view value = args[++i];
        long n = 0;
        if (name == "--key") {
            out.key_file = value;
        } else if (name == "--server-kparam") {
            out.server_kparam = value;
        } else if (name == "--host") {
            out.host = value;
        } else if (name == "--port" && number(value, 1, 65535, n)) {
            out.port = static_cast<std::uint16_t>(n);
        } else if (name == "--timeout" && number(value, 1, 60000, n)) {
            out.timeout = n;
        } else {
            std::fprintf(stderr, "qxlsd-client: bad option %.*s %.*s\n", static_cast<int>(name.size()), name.data(),
                         static_cast<int>(value.size()), value.data());
            return false;
        }
    }
    for (; i < args.size(); ++i) out.texts.emplace_back(args[i]);
    if (out.key_file.empty() || out.server_kparam.empty()) {
        std::fputs("qxlsd-client: --key and --server-kparam are required\n", stderr);
        return false;
    }
    if (texts == out.texts.empty()) {
        std::fputs(texts ? "qxlsd-client: no JSON text to send\n" : "qxlsd-client: mail takes no texts\n", stderr);
        return false;
    }
    return true;
}

// Reads the key file, connects and authenticates the server; returns false on a usage error.
bool open_session(const peer_options& o, qx::test_client::session& s) {
    qx::secure_string password = qx::env_password();
    if (password->empty()) password = ask("Password:");
    const qx::test_client::station_key key = qx::test_client::read_key_file(o.key_file, password);
    const std::string host = !o.host.empty() ? o.host : !key.address.empty() ? key.address : "127.0.0.1";
    const std::uint16_t port = o.port ? *o.port : key.port;
    if (port == 0) {
        std::fputs("qxlsd-client: no --port and none in the key file\n", stderr);
        return false;
    }
    s.connect(host, port, key, qx::test_client::from_hex(o.server_kparam));
    return true;
}

int peer(std::string_view what, const std::vector<std::string_view>& args) {
    peer_options o;
    if (!parse_peer(args, what != "mail", o)) {
        std::fputs(usage, stderr);
        return 2;
    }
    qx::test_client::session s{std::chrono::milliseconds(o.timeout)};
    if (!open_session(o, s)) return 2;
    if (what == "agent") {
        int status = 0;
        for (const std::string& text : o.texts) {
            const qx::test_client::confirm c = s.send_message(text);
            std::printf("%s %s\n", qx::test_client::to_hex(c.message_id).c_str(), c.preserved ? "stored" : "refused");
            if (!c.preserved) status = 1;
        }
        return status;
    }
    if (what == "mail") {
        while (const auto m = s.request_mail()) {
            std::printf("%s\n", m->body.c_str());
            s.confirm_mail(*m);
        }
        return 0;
    }
    for (const std::string& text : o.texts) std::printf("%s\n", s.command(text).c_str());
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
        if (args[0] == "agent" || args[0] == "mail" || args[0] == "console") return peer(args[0], rest);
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
