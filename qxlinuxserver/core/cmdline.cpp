#include "qxlinuxserver/core/cmdline.h"

#include <bsd/readpassphrase.h>
#include <libintl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace qx {

namespace {

struct option_context_deleter {
    void operator()(GOptionContext* c) const { g_option_context_free(c); }
};

// The buffer readpassphrase fills, terminator included.
constexpr std::size_t password_buffer = 255;

}  // namespace

bool cmdline::parse_args(int* argc, char*** argv, context& ctx) {
    // GOption wants non-const pointers for its texts; the table only lives during this call.
    GOptionEntry entries[] = {
        {"kkp", 'k', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&cmdline::parse_filepath),
         "The path to the KKP file", nullptr},
        {"password", 'p', G_OPTION_FLAG_NONE, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&cmdline::parse_password),
         "The password kkp", nullptr},
        {"hostname", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&cmdline::parse_hostname),
         "The hostname or ip", nullptr},
        {"admin", 'a', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &ctx.admin, "Import admin kkp", nullptr},
        {"workstation", 'w', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &ctx.workstation, "Gen workstation kkp", nullptr},
        {"version", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &ctx.show_version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    std::unique_ptr<GOptionContext, option_context_deleter> options(g_option_context_new("Parameter"));
    GOptionGroup* group = g_option_group_new("main", "main", "main", &ctx, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_group_set_translation_domain(group, "QXLS");
    g_option_context_set_main_group(options.get(), group);
    g_option_context_set_help_enabled(options.get(), TRUE);
    g_option_context_set_summary(options.get(), "Summary");
    g_option_context_set_description(options.get(), "Description");

    GError* error = nullptr;
    if (g_option_context_parse(options.get(), argc, argv, &error) == FALSE) {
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
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(value != nullptr ? value : "", ec);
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
    static_cast<context*>(data)->kkp_password = value != nullptr ? value : "";
    return TRUE;
}

gboolean cmdline::parse_hostname(const gchar*, const gchar* value, gpointer data, GError**) {
    static_cast<context*>(data)->hostname = value != nullptr ? value : "";
    return TRUE;
}

}  // namespace qx
