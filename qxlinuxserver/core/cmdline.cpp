#include "qxlinuxserver/core/cmdline.h"

#include <bsd/readpassphrase.h>
#include <libintl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace qx {

namespace {

struct option_context_deleter {
    void operator()(GOptionContext* c) const { g_option_context_free(c); }
};

// The buffer readpassphrase fills, terminator included.
constexpr std::size_t password_buffer = 255;

constexpr const char* help_summary =
    "qxlsd, the management server. It runs in one of three modes:\n"
    "\n"
    "  qxlsd                                 run the server in the foreground until SIGTERM or SIGINT\n"
    "  qxlsd -k FILE -a [-p PASSWORD]        import the administrator of a console key-container file;\n"
    "                                        the first one imported also creates the server's main key pair\n"
    "  qxlsd -k FILE -w -h HOST [-p PASSWORD]\n"
    "                                        renew the shared agent account and write the workstation\n"
    "                                        key-container file for agents that connect to HOST";

constexpr const char* help_description =
    "The configuration is read from /etc/qxlsd.conf. Without -p the import takes the password from\n"
    "QX_AUTH_PASS or asks for it; the workstation file's password is asked for twice and must have\n"
    "at least 6 characters. The workstation file is written owner-only; a file or link at FILE is\n"
    "replaced, never followed. Set QX_DEBUG=1 to have failures printed with their backtrace.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure or when the options name no mode.";

}  // namespace

bool cmdline::parse_args(int* argc, char*** argv, context& ctx) {
    // GOption wants non-const pointers for its texts; the table only lives during this call.
    GOptionEntry entries[] = {
        {"kkp", 'k', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&cmdline::parse_filepath),
         "The key-container file: read by --admin, written by --workstation", "FILE"},
        // As bytes, like the prompt and QX_AUTH_PASS: not converted from the locale's encoding.
        {"password", 'p', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&cmdline::parse_password),
         "The key-container file's password (prefer the prompt or QX_AUTH_PASS)",
         "PASSWORD"},
        {"hostname", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&cmdline::parse_hostname),
         "The server's host name or address that agents connect to (with --workstation)", "HOST"},
        {"admin", 'a', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &ctx.admin,
         "Import the administrator of a console key-container file", nullptr},
        {"workstation", 'w', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &ctx.workstation,
         "Write the workstation key-container file that agents are installed with", nullptr},
        {"version", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &ctx.show_version, "Show the program's version and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    // The argument texts as the process shows them (/proc/PID/cmdline); the parser drops its
    // options from the vector, not from this memory.
    const std::vector<char*> shown(*argv, *argv + *argc);

    std::unique_ptr<GOptionContext, option_context_deleter> options(g_option_context_new(nullptr));
    GOptionGroup* group = g_option_group_new("main", "main", "main", &ctx, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_group_set_translation_domain(group, "QXLS");
    g_option_context_set_main_group(options.get(), group);
    g_option_context_set_help_enabled(options.get(), TRUE);
    g_option_context_set_summary(options.get(), help_summary);
    g_option_context_set_description(options.get(), help_description);

    GError* error = nullptr;
    const gboolean parsed = g_option_context_parse(options.get(), argc, argv, &error);
    for (const secure_string& given : ctx.given_passwords) wipe_password(shown, given);
    ctx.given_passwords.clear();
    if (parsed == FALSE) {
        std::printf("Option error: %s\n", error != nullptr ? error->message : "");
        std::fflush(stdout);
        g_clear_error(&error);
        return false;
    }
    if (gchar* help = g_option_context_get_help(options.get(), FALSE, nullptr); help != nullptr) {
        ctx.help = help;
        g_free(help);
    }
    return true;
}

void cmdline::wipe_password(const std::vector<char*>& args, const secure_string& password) {
    const std::string_view secret(password->data(), password->size());
    if (secret.empty()) return;
    constexpr std::string_view long_form = "--password=";
    for (char* arg : args) {
        if (arg == nullptr) continue;
        const std::size_t size = std::strlen(arg);
        const std::string_view text(arg, size);
        if (text == secret) {
            std::memset(arg, 'x', size);
        } else if (text.size() == long_form.size() + secret.size() && text.starts_with(long_form) && text.ends_with(secret)) {
            std::memset(arg + long_form.size(), 'x', secret.size());
        }
    }
}

void cmdline::print_help(const context& ctx) {
    std::fwrite(ctx.help.data(), 1, ctx.help.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

secure_string cmdline::get_password(const std::string& prompt) {
    secure_string out;
    out->resize(password_buffer);
    if (::readpassphrase(prompt.c_str(), out->data(), password_buffer, 0) == nullptr) return secure_string();
    // Shrinking in place keeps the text inside the wiped buffer.
    out->resize(std::strlen(out->c_str()));
    return out;
}

gboolean cmdline::parse_filepath(const gchar*, const gchar* value, gpointer data, GError** error) {
    auto* ctx = static_cast<context*>(data);
    const std::filesystem::path given(value != nullptr ? value : "");
    std::error_code ec;
    std::filesystem::path path;
    const std::filesystem::path name = given.filename();
    if (given.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else if (name.empty() || name == "." || name == "..") {
        // Names a folder: made canonical whole, and later refused as a folder.
        path = std::filesystem::weakly_canonical(given, ec);
    } else {
        // Only the folder is resolved: a link at the last component stays a link, so the tool
        // modes replace it rather than write through it.
        const std::filesystem::path folder = given.has_parent_path() ? given.parent_path() : std::filesystem::path(".");
        path = std::filesystem::weakly_canonical(folder, ec) / name;
    }
    if (ec || path.empty()) {
        // An empty value gives no error of its own: report it as the invalid argument it is.
        if (!ec) ec = std::make_error_code(std::errc::invalid_argument);
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s (%d)", ec.message().c_str(), ec.value());
        return FALSE;
    }
    ctx->kkp_path = path.string();
    return TRUE;
}

gboolean cmdline::parse_password(const gchar*, const gchar* value, gpointer data, GError**) {
    auto* ctx = static_cast<context*>(data);
    ctx->kkp_password = value != nullptr ? value : "";
    ctx->given_passwords.push_back(ctx->kkp_password);
    return TRUE;
}

gboolean cmdline::parse_hostname(const gchar*, const gchar* value, gpointer data, GError**) {
    static_cast<context*>(data)->hostname = value != nullptr ? value : "";
    return TRUE;
}

}  // namespace qx
