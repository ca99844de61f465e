// The program's command line: the option table, its callbacks, the help text and the
// password prompt of the tool modes.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "libcommon/core/secure_string.h"

namespace qx {

class cmdline {
public:
    struct context {
        gboolean show_version = FALSE;
        gboolean admin = FALSE;
        gboolean workstation = FALSE;
        std::string kkp_path;         // folder canonical, last component as given; empty without --kkp
        secure_string kkp_password;   // empty when --password was not given; the last one given
        std::vector<secure_string> given_passwords;  // every --password text read, for the wipe
        std::string hostname;
        std::string help;             // the parser's help text, kept for print_help
    };

    // Parses and removes the recognised options; the password's text is then overwritten in the
    // argument memory. On failure prints "Option error: ..." and returns false.
    static bool parse_args(int* argc, char*** argv, context& ctx);
    static void print_help(const context& ctx);
    // Overwrites the password's text where the process shows its arguments: each argument that
    // is the password, or "--password=" and the password.
    static void wipe_password(const std::vector<char*>& args, const secure_string& password);
    // Reads a passphrase without echo; empty when it cannot be read.
    static secure_string get_password(const std::string& prompt);

    // Option callbacks; data is the context.
    static gboolean parse_filepath(const gchar* name, const gchar* value, gpointer data, GError** error);
    static gboolean parse_password(const gchar* name, const gchar* value, gpointer data, GError** error);
    static gboolean parse_hostname(const gchar* name, const gchar* value, gpointer data, GError** error);
};

}  // namespace qx
