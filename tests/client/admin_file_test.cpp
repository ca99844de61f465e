// The test client's administrator file: what it writes (a console crate that opens with the
// password and names the user), how it creates the file, and the program's exit statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/core/crate/crate.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "tests/client/admin_file.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qx::bytes;
using console_crate = qx::crt::crate<qx::crt::console, qx::crt::meta>;

class admin_file_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QX_PLUGIN_DIR");
        if (dir != nullptr && *dir != 0) qx::crypto::set_plugin_file(std::string(dir) + "/liborvcrypto.so");
    }
    qx::test::temp_dir dir_{"qxclient-"};
};

bytes read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The crate of a console file, or nothing when it does not open with the password.
std::optional<console_crate> open_file(const fs::path& file, const char* password) {
    const bytes data = read_file(file);
    qx::cryptlib_ptr lib = qx::crypto::get_lib();
    qx::basecrypt_ptr context = qx::crypto::build_context();
    Symmetric cipher(true, context->get_cryptoContext(), lib->libHandle);
    Hash hash(true, HashLen::hash_512_bit, HashAlgDef::gost, context->get_cryptoContext(), lib->libHandle);
    console_crate c;
    if (!std::holds_alternative<std::monostate>(c.unpack(data.begin(), data.end(), cipher, hash, password))) return std::nullopt;
    return c;
}

TEST_F(admin_file_test, writes_a_console_file_that_opens_with_its_password) {
    const fs::path file = dir_.path() / "admin.kkp";
    const auto made = qx::test_client::write_admin_file(file.string(), "root", qx::secure_string("admin pass"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto crate = open_file(file, "admin pass");
    ASSERT_TRUE(crate.has_value());
    EXPECT_EQ(crate->stuff().user(), "root");
    EXPECT_EQ(bytes(crate->container().begin(), crate->container().end()), made.kkp);
    EXPECT_EQ(bytes(crate->stuff().k_param().begin(), crate->stuff().k_param().end()), made.kparam);
    EXPECT_EQ(qx::crypto::get_hash(made.kkp), made.id);
    EXPECT_FALSE(open_file(file, "admin pas").has_value());
}

TEST_F(admin_file_test, never_writes_over_or_through_what_is_there) {
    const fs::path victim = dir_.path() / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_directory(dir_.path() / "folder");
    fs::create_symlink(victim, dir_.path() / "to-file");
    fs::create_symlink(dir_.path() / "absent", dir_.path() / "dangling");
    struct row {
        const char* name;
        int code;
    };
    for (const row& r : {row{"victim", EEXIST}, row{"to-file", EEXIST}, row{"dangling", EEXIST}, row{"folder", EEXIST},
                         row{"missing/admin.kkp", ENOENT}}) {
        try {
            qx::test_client::write_admin_file((dir_.path() / r.name).string(), "root", qx::secure_string("admin pass"));
            ADD_FAILURE() << r.name << ": written";
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), r.code) << r.name;
            EXPECT_NE(std::string(e.what()).find(r.name), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(read_file(victim), bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

struct result {
    int status = -1;
    std::string out, err;
};

// Runs qxlsd-client without a terminal: prompts read `input` from standard input.
result run_client(const std::vector<std::string>& args, const std::optional<std::string>& auth_pass, const std::string& input,
                  const fs::path& scratch) {
    std::vector<std::string> argv_text{QX_TEST_CLIENT};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QX_AUTH_PASS=", 13) != 0) env_text.emplace_back(*e);
    if (auth_pass) env_text.push_back("QX_AUTH_PASS=" + *auth_pass);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
    std::ofstream(in) << input;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                            ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    result r;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    auto text = [](const fs::path& p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    r.out = text(out);
    r.err = text(err);
    return r;
}

TEST_F(admin_file_test, program_exit_statuses) {
    fs::create_directory(dir_.path() / "io");
    const fs::path io = dir_.path() / "io";
    const std::string file = dir_.file("admin.kkp");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> auth_pass;
        std::string input;
        int status;
        bool written;
    };
    const std::vector<row> rows = {
        {"no subcommand", {}, std::nullopt, "", 2, false},
        {"unknown subcommand", {"bogus"}, std::nullopt, "", 2, false},
        {"missing file argument", {"admin-file", "root"}, "admin pass", "", 2, false},
        {"empty user", {"admin-file", "", file}, "admin pass", "", 2, false},
        {"short password", {"admin-file", "root", file}, "12345", "", 1, false},
        {"answers differ", {"admin-file", "root", file}, std::nullopt, "admin pass\nadmin past\n", 1, false},
        {"no answer", {"admin-file", "root", file}, std::nullopt, "", 1, false},
        {"help", {"help"}, std::nullopt, "", 0, false},
        {"typed twice", {"admin-file", "root", file}, std::nullopt, "typed pass\ntyped pass\n", 0, true},
        {"file exists now", {"admin-file", "root", file}, "admin pass", "", 1, true},
    };
    for (const row& r : rows) {
        const result got = run_client(r.args, r.auth_pass, r.input, io);
        EXPECT_EQ(got.status, r.status) << r.what << ": " << got.err;
        EXPECT_EQ(fs::exists(file), r.written) << r.what;
    }
    EXPECT_TRUE(open_file(file, "typed pass").has_value());

    fs::remove(file);
    const result env = run_client({"admin-file", "second", file}, "env admin pass", "", io);
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_EQ(env.err.find("Password:"), std::string::npos) << env.err;
    const auto crate = open_file(file, "env admin pass");
    ASSERT_TRUE(crate.has_value());
    EXPECT_EQ(crate->stuff().user(), "second");
}

}  // namespace
