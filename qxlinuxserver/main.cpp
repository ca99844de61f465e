// qxlsd entry point: the version, the help, the two key-container tool modes or the daemon.
// Every failure that reaches main is reported on standard output and in the audit log; the exit
// status is 0 on success and 1 on failure (or when the options name no mode).
#include <libintl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "libcommon/core/log/logger.h"
#include "libcommon/core/log/pattern.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/crashcontrol.h"
#include "qxlinuxserver/core/cmdline.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/server_config.h"
#include "qxlinuxserver/core/server_facade.h"
#include "qxlinuxserver/core/tool_modes.h"

namespace {

constexpr const char* config_file = "/etc/qxlsd.conf";
constexpr const char* syslog_socket = "/dev/log";
constexpr std::size_t min_workstation_password = 6;

[[noreturn]] void password_error(int code) {
    qx::qxls_exception::throw_exception(qx::qx_error::e_internal, code, false, QX_FILE, __LINE__);
}

void import_admin(const qx::cmdline::context& ctx) {
    qx::secure_string password = ctx.kkp_password;
    if (password->empty()) password = qx::env_password();
    if (password->empty()) password = qx::cmdline::get_password("Password:");
    if (password->empty()) password_error(qx::exception_codes::password_strength);
    qx::tool_modes::import_kkp_admin(qx::db_facade::instance()->get_entities(), password, ctx.kkp_path);
    std::printf("%s\n", gettext("Success"));
    std::fflush(stdout);
}

void export_workstation(const qx::cmdline::context& ctx) {
    qx::secure_string password = ctx.kkp_password;
    if (password->empty()) {
        password = qx::cmdline::get_password("Password:");
        const qx::secure_string confirm = qx::cmdline::get_password("Confirm:");
        if (password != confirm) password_error(qx::exception_codes::password_confirm);
    }
    if (password->size() < min_workstation_password) password_error(qx::exception_codes::password_strength);
    // What the file needs besides the database comes first: a wrong set-up changes nothing.
    const std::uint16_t port = qx::tool_modes::agent_port(qx::server_config::instance()->get_agent_socket());
    qx::tool_modes::export_kkp_default_agent(qx::db_facade::instance()->get_entities(), port, ctx.hostname, password,
                                             ctx.kkp_path);
    std::printf("%s\n", gettext("Success"));
    std::fflush(stdout);
}

int run_tool(const qx::cmdline::context& ctx) {
    qx::server_config::instance()->load(config_file);
    int status = 0;
    if (ctx.admin) {
        import_admin(ctx);
    } else if (ctx.workstation && !ctx.hostname.empty()) {
        export_workstation(ctx);
    } else {
        qx::cmdline::print_help(ctx);
        status = 1;
    }
    qx::db_facade::destroy();
    return status;
}

// Audit records go to the system log through /dev/log; without it they are lost, which the
// operator must hear about once.
void check_syslog_socket() {
    struct stat st{};
    if (::stat(syslog_socket, &st) == 0 && S_ISSOCK(st.st_mode)) return;
    const char* text = "qxlsd: no system log socket at /dev/log: audit records are not kept";
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    qx::log_server::get_client()->write("%s", text);
}

// Backtraces are for developers: printed only when QX_DEBUG is set to anything but "" or "0".
bool debug_output() {
    const char* debug = std::getenv("QX_DEBUG");
    return debug != nullptr && *debug != 0 && std::strcmp(debug, "0") != 0;
}

// The reason a daemon run failed, for the text log before it is closed.
std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Undefined behavior";
    }
}

// Closes what the daemon started and writes the last lines; every step runs whatever failed
// before it.
void shutdown(qx::server_facade* facade) {
    if (facade != nullptr) facade->destroy();
    try {
        qx::db_facade::destroy();
    } catch (const std::exception& e) {
        qx::log_server::get_client()->write("Closing the databases: %s", e.what());
    }
    qx::log_server::get_client()->write(gettext("QXLSd end"));
    qx::log_server::close();
}

int run_daemon() {
    qx::server_config::instance()->load(config_file);
    // Before any thread exists, so that every thread inherits the mask and only the main
    // thread's wait takes these signals.
    qx::server_facade::block_signals();
    qx::log_server::get_client()->write(gettext("QXLSd start. Version:%s"), qx::server_config::get_version(true));
    qx::server_facade* facade = nullptr;
    try {
        facade = qx::server_facade::instance();
        const int result = facade->run();
        shutdown(facade);
        return result;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        qx::log_server::get_client()->write("QXLSd stops on a failure: %s", failure_text(failure));
        shutdown(facade);
        std::rethrow_exception(failure);
    }
}

int run(int argc, char** argv) {
    qx::cmdline::context ctx;
    if (!qx::cmdline::parse_args(&argc, &argv, ctx)) return 1;
    try {
        if (ctx.show_version) {
            std::printf("%s\n", qx::server_config::get_version(true).c_str());
            std::fflush(stdout);
            return 0;
        }
        if (!ctx.kkp_path.empty()) {
            check_syslog_socket();
            return run_tool(ctx);
        }
        if (ctx.admin || ctx.workstation) {
            qx::cmdline::print_help(ctx);
            return 1;
        }
        check_syslog_socket();
        return run_daemon();
    } catch (const qx::qxls_exception& e) {
        qx::syslog::write(qx::JornalError, "%s", e.what());
        if (!e.backtrace().empty() && debug_output()) {
            qx::syslog::write(qx::Console, "Exception:%s\n%s", e.what(), e.backtrace());
        } else {
            qx::syslog::write(qx::Console, "%s", e.what());
        }
    } catch (const std::exception& e) {
        qx::syslog::write(qx::JornalError, "%s", e.what());
        qx::syslog::write(qx::Console, "%s", e.what());
    } catch (...) {
        qx::syslog::write(qx::JornalError, "%s", "Undefined behavior");
        qx::syslog::write(qx::Console, "%s", "Undefined behavior");
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, so that any later crash or uncaught exception is reported with a backtrace.
    qx::crashcontrol::set_crash_monitoring();
    qx::server_locale::init();

    qx::log::pattern automatic;
    automatic.set(qx::log::attribute::priority, qx::log::attribute::dhost, qx::log::attribute::user);
    qx::log::sys_logger::update_pattern(automatic);

    return run(argc, argv);
}
