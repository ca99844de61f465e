// The qxlsd program run as a child process: version, help, option errors, the two tool modes on
// real SQLite stores with the real plug-in, and daemon mode's current stop.
//
// The program only reads /etc/qxlsd.conf. Each child runs in its own mount namespace with an
// overlay on /etc whose upper layer (a private tmpfs) holds the test's configuration, so the host's
// /etc is never written. This needs root (as in CI); without it the tests fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/cmdline.h"
#include "tests/client/admin_file.h"
#include "tests/support/source_path.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qx::bytes;
using qx::test::source_path;

struct result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

struct run_options {
    std::vector<std::string> args;
    std::optional<std::string> auth_pass;  // QX_AUTH_PASS; unset when empty optional
    std::string input;                     // standard input, then end of file
};

// Reads both pipes to their end while feeding input.
void drain(int in, int out, int err, const std::string& input, result& r) {
    std::size_t written = 0;
    if (input.empty()) {
        ::close(in);
        in = -1;
    }
    while (out >= 0 || err >= 0 || in >= 0) {
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
        if (::poll(fds, 3, 20000) <= 0) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                (i == 0 ? out : err) = -1;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        if (in >= 0 && fds[2].revents != 0) {
            ssize_t n = (fds[2].revents & POLLOUT) != 0 ? ::write(in, input.data() + written, input.size() - written) : -1;
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                ::close(in);
                in = -1;
            }
        }
    }
    for (int fd : {in, out, err})
        if (fd >= 0) ::close(fd);
}

class cmdline_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QX_PLUGIN_DIR");
        if (dir != nullptr && *dir != 0) qx::crypto::set_plugin_file(std::string(dir) + "/liborvcrypto.so");
    }

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run qxlsd in a private mount namespace and need root";
        fs::create_directories(dir_.path() / "ns");
        write_config(config());
    }

    std::string section(const std::string& file, const std::string& ddl) const {
        return R"({"connector": "sqlite", "filename": ")" + dir_.file("db/" + file) + R"(", "schemedb": ")" +
               source_path("data/ddl/sqlite/" + ddl) + "\"}";
    }
    std::string config() const {
        return "{\"database\": " + section("entities.db", "entities.sql") + ", \"events\": " + section("events.db", "events.sql") +
               ", \"transport\": {\"agentsocket\": {\"port\": 7000, \"database\": " + section("messages.db", "messages.sql") +
               "}}}";
    }
    void write_config(const std::string& text) { config_ = text; }

    // Runs qxlsd with the test's configuration as /etc/qxlsd.conf.
    result run(const run_options& o) {
        std::vector<std::string> args{QX_TEST_QXLSD};
        args.insert(args.end(), o.args.begin(), o.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QX_AUTH_PASS=", 13) != 0) env.emplace_back(*e);
        if (o.auth_pass) env.push_back("QX_AUTH_PASS=" + *o.auth_pass);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string ns = (dir_.path() / "ns").string();
        const std::string upper = ns + "/upper", work = ns + "/work", conf = upper + "/qxlsd.conf";
        const std::string overlay = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;

        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            auto fail = [](const char* what) {
                const int e = errno;
                (void)!::write(2, what, std::strlen(what));
                (void)!::write(2, ": ", 2);
                (void)!::write(2, std::strerror(e), std::strlen(std::strerror(e)));
                (void)!::write(2, "\n", 1);
                ::_exit(127);
            };
            // No controlling terminal: password prompts read standard input.
            if (::setsid() < 0) fail("setsid");
            if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make-rprivate");
            if (::mount("qxtest", ns.c_str(), "tmpfs", 0, "mode=0700") != 0) fail("tmpfs");
            if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) fail("mkdir");
            const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) fail("open");
            if (::write(fd, config_.data(), config_.size()) != static_cast<ssize_t>(config_.size())) fail("write");
            ::close(fd);
            if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) fail("overlay on /etc");
            ::execve(argv[0], argv.data(), envp.data());
            fail("execve");
        }
        result r;
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return r;
        }
        drain(in[1], out[0], err[0], o.input, r);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        EXPECT_NE(r.status, 127) << r.err;
        return r;
    }
    result run(std::vector<std::string> args) { return run(run_options{std::move(args), std::nullopt, ""}); }

    // A console's container file for the first administrator, packed under password.
    std::string admin_file(const char* password, const std::string& name = "admin.kkp") {
        const std::string file = dir_.file(name);
        qx::test_client::write_admin_file(file, "root", qx::secure_string(password));
        return file;
    }

    static bytes read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool database_touched() const { return fs::exists(dir_.path() / "db"); }

    qx::test::temp_dir dir_{"qxcmd-"};
    std::string config_;
};

bool has_help(const std::string& out) { return out.find("--workstation") != std::string::npos && out.find("Usage:") != std::string::npos; }

TEST_F(cmdline_test, version_wins_over_every_other_option) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version"}, {"-v"}, {"-v", "-a"}, {"-k", dir_.file("x.kkp"), "-w", "-h", "host", "-p", "secret", "-v"}, {"-a", "-w", "--version"}};
    for (const auto& args : cases) {
        const result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("2.3.0(", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_FALSE(database_touched());
    }
}

TEST_F(cmdline_test, help_cases_touch_no_database) {
    const std::string kkp = dir_.file("some.kkp");
    const std::vector<std::vector<std::string>> cases = {
        {"-a"}, {"-w"}, {"-a", "-w", "-p", "secret"}, {"-w", "-h", "host", "-p", "secret"}, {"-k", kkp}, {"-k", kkp, "-w"}, {"-k", kkp, "-w", "-p", "secret"}};
    for (const auto& args : cases) {
        const result r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_TRUE(has_help(r.out)) << r.out;
        EXPECT_EQ(r.out.find("Success"), std::string::npos);
        EXPECT_FALSE(database_touched());
        EXPECT_FALSE(fs::exists(kkp));
    }
}

TEST_F(cmdline_test, parser_help_ends_with_status_zero) {
    const result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_help(r.out)) << r.out;
}

TEST_F(cmdline_test, option_errors) {
    struct row {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<row> rows = {
        {{"--bogus"}, "Option error: Unknown option --bogus\n"},
        {{"-k"}, "Option error: Missing argument for -k\n"},
        {{"-k", ""}, "Option error: Invalid argument (22)\n"},
        {{"-a", "-p"}, "Option error: Missing argument for -p\n"},
    };
    for (const auto& [args, text] : rows) {
        const result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, text);
        EXPECT_FALSE(database_touched());
    }
}

TEST_F(cmdline_test, tool_modes_read_the_configuration_first) {
    write_config("{ not json");
    const result r = run({"-k", dir_.file("some.kkp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(has_help(r.out));
    EXPECT_NE(r.out.find("(app_config.cpp:"), std::string::npos) << r.out;
    EXPECT_FALSE(database_touched());
}

TEST_F(cmdline_test, admin_import_password_sources) {
    const std::string kkp = admin_file("first admin pass");
    // A wrong password from the environment is used as is, and refused.
    result r = run(run_options{{"-k", kkp, "-a"}, "wrong pass", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Password:"), std::string::npos) << r.err;
    // The right one from the environment imports, with no prompt.
    r = run(run_options{{"-k", kkp, "-a"}, "first admin pass", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err.find("Password:"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir_.path() / "db" / "entities.db"));
    // -p wins over the environment: the same container a second time is refused, not re-imported.
    r = run(run_options{{"-k", kkp, "-a", "-p", "first admin pass"}, "wrong pass", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
}

TEST_F(cmdline_test, admin_import_with_a_password_on_standard_input) {
    const std::string kkp = admin_file("typed pass");
    const result r = run(run_options{{"-k", kkp, "-a"}, "", "typed pass\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_NE(r.err.find("Password:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Confirm:"), std::string::npos) << r.err;
}

TEST_F(cmdline_test, admin_import_without_any_password_is_error_20) {
    const std::string kkp = admin_file("first admin pass");
    for (const std::optional<std::string>& env : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const result r = run(run_options{{"-k", kkp, "-a"}, env, ""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("Internal:The password not strength (main.cpp:", 0), 0u) << r.out;
        EXPECT_FALSE(fs::exists(dir_.path() / "db" / "entities.db"));
    }
}

TEST_F(cmdline_test, admin_wins_over_workstation) {
    const std::string kkp = admin_file("first admin pass");
    const bytes before = read_file(kkp);
    const result r = run({"-k", kkp, "-a", "-w", "-h", "host.example", "-p", "first admin pass"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(read_file(kkp), before);
}

TEST_F(cmdline_test, workstation_container) {
    ASSERT_EQ(run({"-k", admin_file("first admin pass"), "-a", "-p", "first admin pass"}).out, "Success\n");
    const std::string ws = dir_.file("agents.kkp");
    struct row {
        run_options o;
        std::string out;  // prefix of standard output
        bool written;
    };
    const std::vector<row> rows = {
        {{{"-k", ws, "-w", "-h", "host.example", "-p", "12345"}, std::nullopt, ""}, "Internal:The password not strength (", false},
        // The environment is not a source in this mode: two empty answers are too short.
        {{{"-k", ws, "-w", "-h", "host.example"}, "agents pass", ""}, "Internal:The password not strength (", false},
        {{{"-k", ws, "-w", "-h", "host.example"}, std::nullopt, "agents pass\nagents past\n"}, "Internal:The passwords not equal (", false},
        {{{"-k", ws, "-w", "-h", "host.example"}, std::nullopt, "agents pass\nagents pas\n"}, "Internal:The passwords not equal (", false},
        {{{"-k", ws, "-w", "-h", "host.example"}, std::nullopt, "12345\n12345\n"}, "Internal:The password not strength (", false},
        {{{"-k", ws, "-w", "-h", "host.example", "-p", "123456"}, std::nullopt, ""}, "Success\n", true},
        {{{"-k", ws, "-w", "-h", "host.example"}, std::nullopt, "agents pass\nagents pass\n"}, "Success\n", true},
    };
    for (const auto& [o, out, written] : rows) {
        fs::remove(ws);
        const result r = run(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(out, 0), 0u) << r.out;
        EXPECT_EQ(fs::exists(ws), written) << out;
        if (written) {
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(fs::status(ws).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_GT(fs::file_size(ws), 0u);
        }
    }
}

TEST(cmdline_parse_filepath, existing_leading_part_is_resolved_and_the_rest_kept) {
    qx::test::temp_dir dir("qxpath-");
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    const std::string cwd = fs::current_path().string();
    struct row {
        std::string value;
        std::string path;
    };
    const std::vector<row> rows = {
        {dir.file("link/new/../x.kkp"), dir.file("real/x.kkp")},
        {dir.file("real/a/b.kkp"), dir.file("real/a/b.kkp")},
        {"./qx-no-such-element/x.kkp", cwd + "/qx-no-such-element/x.kkp"},
        {"qx-no-such-element/a/../b.kkp", "qx-no-such-element/b.kkp"},
    };
    for (const auto& [value, path] : rows) {
        qx::cmdline::context ctx;
        GError* error = nullptr;
        EXPECT_TRUE(qx::cmdline::parse_filepath("-k", value.c_str(), &ctx, &error)) << value;
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(ctx.kkp_path, path) << value;
    }
    qx::cmdline::context ctx;
    GError* error = nullptr;
    EXPECT_FALSE(qx::cmdline::parse_filepath("-k", "", &ctx, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Invalid argument (22)");
    g_clear_error(&error);
    EXPECT_TRUE(ctx.kkp_path.empty());
}

TEST_F(cmdline_test, daemon_mode_stops_before_the_channels) {
    const result r = run(std::vector<std::string>{});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("network channels are not built yet"), std::string::npos) << r.err;
    write_config("[");
    const result bad = run(std::vector<std::string>{});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("(app_config.cpp:"), std::string::npos) << bad.out;
}

}  // namespace
