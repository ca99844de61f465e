// The qxlsd program run as a child process: version, help, option errors, the two tool modes on
// real SQLite stores with the real plug-in, and daemon mode's failures before it runs (the
// running daemon: daemon_test.cpp).
//
// The program only reads /etc/qxlsd.conf. Each child runs in its own mount namespace with an
// overlay on /etc whose upper layer (a private tmpfs) holds the test's configuration, so the host's
// /etc is never written. This needs root (as in CI); without it the tests fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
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

// Starts the server binary as a child process and judges it by exit status, standard output,
// standard error and the files it leaves. The fixture keeps a JSON configuration in memory; each
// run forks, installs that text as /etc/qxlsd.conf in the child's own view of the file system and
// executes the program, while the parent feeds input, collects output and then waits. Runs within
// one test share a temporary folder with its databases, so their order matters: an export succeeds
// once an import has created the administrator. The tests of the parser's own functions skip the
// child and call them directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qx::bytes;
using qx::test::source_path;

// A child killed by a signal keeps status -1, so it can match neither the 0 nor the 1 the tests
// expect.
struct result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// The child's /dev/log: the host's, none (a private /dev without it), or a socket of its own.
enum class dev_log { host, none, socket };

// The tests fill this by position ({args, auth_pass, input, env, syslog}), so a new field belongs
// at the end and needs a default.
struct run_options {
    std::vector<std::string> args;
    std::optional<std::string> auth_pass;  // QX_AUTH_PASS; unset when empty optional
    std::string input;                     // standard input, then end of file
    std::vector<std::string> env = {};     // more NAME=VALUE entries
    dev_log syslog = dev_log::host;
    // Serves both as argv[0] and as the path given to execve, which does not search PATH.
    std::string program = QX_TEST_QXLSD;
};

// Reads both pipes to their end while feeding input.
void drain(int in, int out, int err, const std::string& input, result& r) {
    // Bytes the child's pipe has taken so far; after a short write the next one resumes from here.
    std::size_t written = 0;
    if (input.empty()) {
        ::close(in);
        in = -1;
    }
    // A closed descriptor is set to -1, which poll ignores, so the loop ends once all three are
    // closed.
    while (out >= 0 || err >= 0 || in >= 0) {
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
        // The 20 seconds limit each wait for an event, not the whole run. A timeout leaves the
        // loop with what was read so far.
        if (::poll(fds, 3, 20000) <= 0) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: when the child exits, poll may report a
            // hang-up alone, and the read returning 0 is what closes our end.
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
            // An event without POLLOUT means the pipe can take no more, so it counts as a failed
            // write and the descriptor is closed below.
            ssize_t n = (fds[2].revents & POLLOUT) != 0 ? ::write(in, input.data() + written, input.size() - written) : -1;
            if (n > 0) written += static_cast<std::size_t>(n);
            // Closing after the last byte gives the child its end of file; a prompt asking for
            // more answers than the input holds would otherwise wait.
            if (n <= 0 || written == input.size()) {
                ::close(in);
                in = -1;
            }
        }
    }
    // After a normal end all three are -1 already; this closes what a timeout or a poll error left
    // open.
    for (int fd : {in, out, err})
        if (fd >= 0) ::close(fd);
}

// gtest builds a new fixture for each test, so no database or configuration passes from one test
// to another, while several runs inside one test see the same ones.
class cmdline_test : public ::testing::Test {
protected:
    // The plug-in is set for this process too, because admin_file packs containers here and not in
    // the child. The child gets QX_PLUGIN_DIR through the inherited environment.
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QX_PLUGIN_DIR");
        if (dir != nullptr && *dir != 0) qx::crypto::set_plugin_file(std::string(dir) + "/liborvcrypto.so");
    }

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests run qxlsd in a private mount namespace and need root";
        // The mount point must exist before the child mounts on it. The db folder is deliberately
        // not made here, since database_touched takes its existence as a sign that a run got as
        // far as the stores.
        fs::create_directories(dir_.path() / "ns");
        write_config(config());
    }

    // Paths go into the JSON unescaped, so they must hold no quote or backslash.
    std::string section(const std::string& file, const std::string& ddl) const {
        return R"({"connector": "sqlite", "filename": ")" + dir_.file("db/" + file) + R"(", "schemedb": ")" +
               source_path("data/ddl/sqlite/" + ddl) + "\"}";
    }
    // There is no server key setting here, and the daemon mode tests depend on that: with no
    // arguments the program stops at the missing key instead of staying up.
    std::string config() const {
        return "{\"database\": " + section("entities.db", "entities.sql") + ", \"events\": " + section("events.db", "events.sql") +
               ", \"transport\": {\"agentsocket\": {\"port\": 7000, \"database\": " + section("messages.db", "messages.sql") +
               "}}}";
    }
    // Changes the text in memory; the file itself is written inside the child, so a change counts
    // from the next run on.
    void write_config(const std::string& text) { config_ = text; }
    // A fresh entity database whose schema script is a folder: reading it fails with a backtrace.
    std::string config_with_broken_schema() const {
        std::string text = config();
        // The searched text must occur in the configuration: otherwise find returns npos and
        // replace throws out_of_range.
        auto replace = [&text](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
        replace(source_path("data/ddl/sqlite/entities.sql"), dir_.path().string());
        // A different database file is named so that a db/entities.db left by an earlier run in
        // the same test is not the one opened.
        replace(dir_.file("db/entities.db"), dir_.file("db2/entities.db"));
        return text;
    }

    // Runs qxlsd with the test's configuration as /etc/qxlsd.conf.
    result run(const run_options& o) {
        std::vector<std::string> args{o.program};
        args.insert(args.end(), o.args.begin(), o.args.end());
        // The pointers refer to the strings in args, which must not change any more before execve.
        // The same holds for env and envp below.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env;
        // A QX_AUTH_PASS in the caller's own environment is dropped, or it would answer in the
        // tests that expect a prompt or a refusal.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QX_AUTH_PASS=", 13) != 0) env.emplace_back(*e);
        // An optional holding "" passes the variable with an empty value, which is a different
        // case from leaving it out; the tests cover both.
        if (o.auth_pass) env.push_back("QX_AUTH_PASS=" + *o.auth_pass);
        env.insert(env.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string ns = (dir_.path() / "ns").string();
        const std::string upper = ns + "/upper", work = ns + "/work", conf = upper + "/qxlsd.conf";
        // Overlayfs needs the upper and the work folder on one file system, which is why both lie
        // below the single tmpfs mounted on ns.
        const std::string overlay = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;

        // O_CLOEXEC closes the original descriptors at execve, while the dup2 copies on 0, 1 and 2
        // stay open. Without it the program would hold the write end of its own standard input and
        // never read an end of file.
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // Reports a failed setup step on the captured standard error. errno is saved first
            // because the writes may change it, and _exit skips the exit handlers and buffered
            // output copied from the test process.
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
            // From here on mounts belong to the child's namespace and disappear with it, so there
            // is nothing to unmount afterwards.
            if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
            // The copied mounts may still be shared with the host's, as systemd sets them up;
            // without this step the mounts below would show up there as well.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make-rprivate");
            // Each child gets a new, empty tmpfs over the same folder, so the mkdir calls and the
            // O_EXCL open succeed on every run, and the parent never sees these files.
            if (::mount("qxtest", ns.c_str(), "tmpfs", 0, "mode=0700") != 0) fail("tmpfs");
            if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) fail("mkdir");
            const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) fail("open");
            if (::write(fd, config_.data(), config_.size()) != static_cast<ssize_t>(config_.size())) fail("write");
            ::close(fd);
            // Everything in the host's /etc stays readable, but a name found in the upper layer
            // wins, so the test's file hides a qxlsd.conf the host may have.
            if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) fail("overlay on /etc");
            if (o.syslog != dev_log::host) {
                // The empty tmpfs hides /dev/log and every other device with it; null and urandom
                // are then made again under their usual Linux device numbers.
                if (::mount("qxdev", "/dev", "tmpfs", 0, "mode=0755") != 0) fail("tmpfs on /dev");
                if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) fail("mknod /dev/null");
                if (::mknod("/dev/urandom", S_IFCHR | 0666, ::makedev(1, 9)) != 0) fail("mknod /dev/urandom");
            }
            if (o.syslog == dev_log::socket) {
                // The descriptor closes at execve but the socket file remains, so this mode is
                // about /dev/log being present and not about records being received.
                const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strcpy(addr.sun_path, "/dev/log");
                if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind /dev/log");
            }
            ::execve(argv[0], argv.data(), envp.data());
            // Reached when execve has failed, since on success it does not return.
            fail("execve");
        }
        // The parent's copies of the child's pipe ends must be closed before drain: while out[1]
        // or err[1] stayed open here, reading would never reach an end.
        result r;
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return r;
        }
        // Output is read before waitpid because a child that fills a pipe blocks until someone
        // reads; waiting first could hang both.
        drain(in[1], out[0], err[0], o.input, r);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        // 127 is the status of the fail helper, so a broken setup shows up as such, with the
        // step's name and the system error taken from standard error.
        EXPECT_NE(r.status, 127) << r.err;
        return r;
    }
    // Shorthand for a run without QX_AUTH_PASS and with standard input at its end from the start.
    result run(std::vector<std::string> args) { return run(run_options{std::move(args), std::nullopt, ""}); }

    // A console's container file for the first administrator, packed under password.
    std::string admin_file(const char* password, const std::string& name = "admin.kkp") {
        const std::string file = dir_.file(name);
        qx::test_client::write_admin_file(file, "root", qx::secure_string(password));
        return file;
    }

    // A file that cannot be opened gives empty bytes, not an error.
    static bytes read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool database_touched() const { return fs::exists(dir_.path() / "db"); }

    // Lies outside the child's private mounts, so databases and containers written by the program
    // are still here after it ends.
    qx::test::temp_dir dir_{"qxcmd-"};
    std::string config_;
};

bool has_help(const std::string& out) { return out.find("--workstation") != std::string::npos && out.find("Usage:") != std::string::npos; }

TEST_F(cmdline_test, version_wins_over_every_other_option) {
    // Without the version option these rows would end differently: -a alone prints the help with
    // status 1, and the long -k row has all the options of an export.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"}, {"-v"}, {"-v", "-a"}, {"-k", dir_.file("x.kkp"), "-w", "-h", "host", "-p", "secret", "-v"}, {"-a", "-w", "--version"}};
    for (const auto& args : cases) {
        const result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("2.3.0(", 0), 0u) << r.out;
        // The first newline is also the last character, so the output is exactly one line.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_FALSE(database_touched());
    }
}

TEST_F(cmdline_test, help_cases_touch_no_database) {
    const std::string kkp = dir_.file("some.kkp");
    // Each row lacks something its mode needs: the container file, the host name for an export, or
    // a mode at all. The result is the help with status 1, while --help gives status 0.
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
    // An argument that is missing and one that is empty are told apart: "-k" alone fails in the
    // option parsing, "-k" with "" is refused as an invalid path.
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
    // With a valid configuration these arguments print the help, so getting the configuration
    // error instead shows that the file is read before the mode is chosen.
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err.find("Password:"), std::string::npos) << r.err;
    // The store exists after a successful import; the refusal of a missing password further down
    // checks that it does not.
    EXPECT_TRUE(fs::exists(dir_.path() / "db" / "entities.db"));
    // -p wins over the environment: the same container a second time is refused, not re-imported.
    r = run(run_options{{"-k", kkp, "-a", "-p", "first admin pass"}, "wrong pass", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
}

TEST_F(cmdline_test, admin_import_with_a_password_on_standard_input) {
    const std::string kkp = admin_file("typed pass");
    // QX_AUTH_PASS is set but empty, which does not count as a password, so the program asks. An
    // import prompts once, without "Confirm:", whereas an export wants the answer twice.
    const result r = run(run_options{{"-k", kkp, "-a"}, "", "typed pass\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_NE(r.err.find("Password:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Confirm:"), std::string::npos) << r.err;
}

TEST_F(cmdline_test, admin_import_without_any_password_is_error_20) {
    const std::string kkp = admin_file("first admin pass");
    // An unset and an empty variable must behave alike. Standard input is at its end too, so the
    // prompt yields nothing.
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Success\n");
    // With -w the -k file would be the output. Unchanged bytes show that -a took it as input.
    EXPECT_EQ(read_file(kkp), before);
}

TEST_F(cmdline_test, workstation_container) {
    // An export is refused while there is no administrator, so one is imported first.
    ASSERT_EQ(run({"-k", admin_file("first admin pass"), "-a", "-p", "first admin pass"}).out, "Success\n");
    const std::string ws = dir_.file("agents.kkp");
    struct row {
        run_options o;
        std::string out;  // prefix of standard output
        bool written;
    };
    // The rows fix the shortest password at six characters: "12345" is refused, "123456" accepted.
    // The unequal pairs cover a last letter that differs ("pass", "past") and an answer that is
    // merely the start of the other ("pass", "pas").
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
        // Removes the container of the previous row, so that the existence check speaks for this
        // run.
        fs::remove(ws);
        const result r = run(o);
        EXPECT_EQ(r.status, written ? 0 : 1) << out;
        EXPECT_EQ(r.out.rfind(out, 0), 0u) << r.out;
        EXPECT_EQ(fs::exists(ws), written) << out;
        if (written) {
            EXPECT_EQ(r.out, out);
            // The mode must be exactly 0600: the owner reads and writes, nobody else has access.
            EXPECT_EQ(fs::status(ws).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_GT(fs::file_size(ws), 0u);
        }
    }
}

TEST(cmdline_parse_filepath, existing_leading_part_is_resolved_and_the_rest_kept) {
    qx::test::temp_dir dir("qxpath-");
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    fs::create_symlink(dir.path() / "real" / "target.kkp", dir.path() / "real" / "file-link.kkp");
    const std::string cwd = fs::current_path().string();
    struct row {
        std::string value;
        std::string path;
    };
    // For link/new/../x.kkp, link exists and becomes real, new does not exist, and new/.. cancels
    // out as text, giving real/x.kkp. "./" makes a relative value absolute because the leading "."
    // exists; without it the first element is unknown and the path stays relative.
    const std::vector<row> rows = {
        {dir.file("link/new/../x.kkp"), dir.file("real/x.kkp")},
        {dir.file("real/a/b.kkp"), dir.file("real/a/b.kkp")},
        // A link as the last component stays as given, to a file or to a folder.
        {dir.file("link/file-link.kkp"), dir.file("real/file-link.kkp")},
        {dir.file("link"), dir.file("link")},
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
    // The caller owns the GError and has to free it.
    g_clear_error(&error);
    EXPECT_TRUE(ctx.kkp_path.empty());
}

TEST_F(cmdline_test, daemon_mode_without_a_server_key_setting_fails_with_code_22) {
    // The type is spelled out because a bare {} would fit both overloads of run.
    const result r = run(std::vector<std::string>{});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Internal:The file is serverkey is not found\n") << r.out << r.err;
    write_config("[");
    const result bad = run(std::vector<std::string>{});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("(app_config.cpp:"), std::string::npos) << bad.out;
}

TEST_F(cmdline_test, exit_status_of_every_mode) {
    const std::string admin = admin_file("first admin pass");
    const std::string ws = dir_.file("agents.kkp");
    struct row {
        const char* what;
        std::vector<std::string> args;
        int status;
    };
    // The rows share one set of databases and must stay in this order: the export fails before the
    // import and succeeds after it, and the import with a wrong password must leave nothing that
    // would block the right one.
    const std::vector<row> rows = {
        {"version", {"--version"}, 0},
        {"help option", {"--help"}, 0},
        {"option error", {"--bogus"}, 1},
        {"no mode", {"-k", ws}, 1},
        {"export before any administrator", {"-k", ws, "-w", "-h", "h", "-p", "agents pass"}, 1},
        {"import with a wrong password", {"-k", admin, "-a", "-p", "wrong pass"}, 1},
        {"import", {"-k", admin, "-a", "-p", "first admin pass"}, 0},
        {"the same import again", {"-k", admin, "-a", "-p", "first admin pass"}, 1},
        {"export", {"-k", ws, "-w", "-h", "h", "-p", "agents pass"}, 0},
        {"export with a short password", {"-k", ws, "-w", "-h", "h", "-p", "agent"}, 1},
        {"daemon mode without a server key setting", {}, 1},
    };
    for (const auto& r : rows) {
        const result got = run(run_options{r.args, std::nullopt, ""});
        EXPECT_EQ(got.status, r.status) << r.what << ": " << got.out;
    }
}

TEST_F(cmdline_test, help_text_shows_the_modes_and_the_options) {
    const result r = run({"--help"});
    EXPECT_EQ(r.out.find("Summary"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Description"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Parameter"), std::string::npos) << r.out;
    for (const char* text : {"Usage:\n  qxlsd [OPTION", "qxlsd, the management server", "run the server in the foreground",
                             "qxlsd -k FILE -a [-p PASSWORD]", "qxlsd -k FILE -w -h HOST [-p PASSWORD]",
                             "--kkp=FILE", "--password=PASSWORD", "--hostname=HOST", "--admin", "--workstation", "--version",
                             "/etc/qxlsd.conf", "QX_AUTH_PASS", "Exit status: 0 on success"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// The -k path keeps its last component: a link there is replaced by the new file, whether it
// points at a file or at a folder, and what it pointed at is left alone.
TEST_F(cmdline_test, workstation_file_replaces_a_link_at_its_target) {
    ASSERT_EQ(run({"-k", admin_file("first admin pass"), "-a", "-p", "first admin pass"}).status, 0);
    const fs::path victim = dir_.path() / "victim";
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the program runs.
    std::ofstream(victim) << "keep me";
    fs::create_directories(dir_.path() / "folder");
    fs::create_directories(dir_.path() / "out");
    for (const fs::path& target : {victim, dir_.path() / "folder"}) {
        SCOPED_TRACE(target.string());
        const fs::path link = dir_.path() / "out" / "link.kkp";
        // Removes the link, or the regular file that the previous pass put in its place; the
        // target is not followed.
        fs::remove(link);
        fs::create_symlink(target, link);
        const result r = run({"-k", link.string(), "-w", "-h", "host.example", "-p", "agents pass"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Success\n");
        EXPECT_FALSE(fs::is_symlink(link));
        // is_regular_file follows links, so it would also accept a link to a file; the check for a
        // symlink before it rules that out.
        EXPECT_TRUE(fs::is_regular_file(link));
        EXPECT_GT(fs::file_size(link), 0u);
    }
    EXPECT_EQ(read_file(victim.string()), bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "folder"));
    // Through a linked folder the file lands inside the folder the link names.
    fs::create_directory_symlink(dir_.path() / "folder", dir_.path() / "folder-link");
    // A link in the middle of the path is followed, unlike one in the last place.
    EXPECT_EQ(run({"-k", (dir_.path() / "folder-link" / "a.kkp").string(), "-w", "-h", "h", "-p", "agents pass"}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "folder" / "a.kkp"));
}

// Failures are printed for operators: the backtrace only when QX_DEBUG asks for it.
TEST_F(cmdline_test, backtrace_only_on_request) {
    const std::string ws = dir_.file("agents.kkp");
    struct row {
        std::vector<std::string> env;
        bool backtrace;
    };
    // Unset, "0" and empty all leave the backtrace off; "1" turns it on.
    for (const row& r : {row{{}, false}, row{{"QX_DEBUG=0"}, false}, row{{"QX_DEBUG="}, false}, row{{"QX_DEBUG=1"}, true}}) {
        const result got = run(run_options{{"-k", admin_file("other pass", "other.kkp"), "-a", "-p", "wrong"}, std::nullopt, "", r.env});
        fs::remove(dir_.file("other.kkp"));
        EXPECT_EQ(got.status, 1);
        // The same single line is expected in all four rows: a wrong password prints no backtrace
        // even with QX_DEBUG=1.
        EXPECT_EQ(got.out, "Invalid password\n");
        write_config(config_with_broken_schema());
        const result failed = run(run_options{{"-k", ws, "-w", "-h", "h", "-p", "agents pass"}, std::nullopt, "", r.env});
        // The broken schema is meant for one run; the normal configuration must be back before the
        // next row imports.
        write_config(config());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out.rfind("Exception:", 0) == 0, r.backtrace) << failed.out;
        // One line of output when the backtrace is off, several when it is on.
        EXPECT_EQ(std::count(failed.out.begin(), failed.out.end(), '\n') > 1, r.backtrace) << failed.out;
    }
}

// Without a system log socket the program says so once, on standard error; with one it is quiet.
TEST_F(cmdline_test, missing_syslog_socket_is_reported_once) {
    const std::string notice = "qxlsd: no system log socket at /dev/log: audit records are not kept\n";
    const std::string kkp = admin_file("first admin pass");
    for (const dev_log mode : {dev_log::none, dev_log::socket}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-k", kkp, "-a", "-p", "wrong pass"},
                                                     std::vector<std::string>{}}) {
            const result r = run(run_options{args, std::nullopt, "", {}, mode});
            const std::size_t at = r.err.find(notice);
            if (mode == dev_log::none) {
                EXPECT_NE(at, std::string::npos) << r.err;
                // If the notice is missing altogether, at + 1 wraps round to 0 and this search
                // finds nothing either, so just the expectation above fails.
                EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(at, std::string::npos) << r.err;
            }
        }
    }
    // Not for the version or the help, which write no audit records.
    EXPECT_EQ(run(run_options{{"--version"}, std::nullopt, "", {}, dev_log::none}).err, "");
}

// The -p password does not stay readable in the process's argument memory.
TEST(cmdline_parse_args, password_is_overwritten_in_the_arguments) {
    struct row {
        std::vector<std::string> args;
        std::string password;
        std::vector<std::string> shown;
    };
    // The overwriting keeps the length: "s3cret pass" has 11 bytes and becomes 11 times x, and
    // "s3cret" plus one byte that is not UTF-8 becomes 7.
    const std::vector<row> rows = {
        {{"qxlsd", "-k", "/tmp/x.kkp", "-a", "-p", "s3cret pass"}, "s3cret pass", {"qxlsd", "-k", "/tmp/x.kkp", "-a", "-p", "xxxxxxxxxxx"}},
        {{"qxlsd", "--password=s3cret", "-a"}, "s3cret", {"qxlsd", "--password=xxxxxx", "-a"}},
        {{"qxlsd", "--password", "s3cret", "-w"}, "s3cret", {"qxlsd", "--password", "xxxxxx", "-w"}},
        {{"qxlsd", "-ap", "s3cret"}, "s3cret", {"qxlsd", "-ap", "xxxxxx"}},
        // Given twice: the last one counts, both are overwritten.
        {{"qxlsd", "-a", "-p", "s3cretA", "-p", "s3cretB"}, "s3cretB", {"qxlsd", "-a", "-p", "xxxxxxx", "-p", "xxxxxxx"}},
        // Bytes that are not UTF-8 are taken as they are.
        {{"qxlsd", "-a", "-p", "s3cret\xe9"}, "s3cret\xe9", {"qxlsd", "-a", "-p", "xxxxxxx"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.at(1) + " " + r.args.back());
        // One block, as the kernel lays out a process's arguments.
        std::string block;
        for (const auto& a : r.args) block.append(a).push_back('\0');
        std::vector<char*> argv;
        // Steps from one terminating null to the next. The pointers lead into block, which must
        // not grow from here on.
        for (std::size_t at = 0; at < block.size(); at += std::strlen(block.data() + at) + 1) argv.push_back(block.data() + at);
        argv.push_back(nullptr);
        int argc = static_cast<int>(r.args.size());
        char** args = argv.data();
        qx::cmdline::context ctx;
        ASSERT_TRUE(qx::cmdline::parse_args(&argc, &args, ctx));
        // The context needs a copy of its own, since by now the bytes it was read from are
        // overwritten.
        EXPECT_EQ(std::string(ctx.kkp_password->c_str()), r.password);
        std::string expected;
        for (const auto& a : r.shown) expected.append(a).push_back('\0');
        // Comparing the whole block also shows that the other arguments and the nulls between them
        // are untouched.
        EXPECT_EQ(block, expected);
        EXPECT_EQ(block.find("s3cret"), std::string::npos);
    }
}

}  // namespace
