// What the back ends do before they trust a place: a SQLite path that is a link or no regular file
// is refused and a database file open to others is narrowed to 0600; a PostgreSQL connection
// gives up on a server that never answers, after the connection string's time-out or the default.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db/database_postgresql.h"
#include "qxlinuxserver/core/db/database_sqlite.h"
#include "tests/support/catch_qx.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::catch_qx;

// Uses lstat so that a link reports its own mode, not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits. A path that cannot be read gives 0, which
// matches neither 0600 nor 0644, so a missing file fails the checks below.
unsigned mode_of(const fs::path& file) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(sqlite_file_safety, places_that_are_no_database_file_are_refused_and_left_alone) {
    test::temp_dir dir("qx_dbfile-");
    const fs::path victim = dir.path() / "victim";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // mode is set and before any case runs.
    std::ofstream(victim) << "not yours";
    ::chmod(victim.c_str(), 0644);
    fs::create_directory(dir.path() / "folder");

    struct place {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* says;
    };
    // An ASSERT inside one of these lambdas leaves only the lambda: the test records the failure
    // and still goes on to open the path.
    const place places[] = {
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, "is a symbolic link"},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "absent", p); },
         "is a symbolic link"},
        {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(dir.path() / "folder", p); },
         "is a symbolic link"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
    };
    for (const place& c : places) {
        SCOPED_TRACE(c.name);
        // Each case gets a path of its own, such as "db-folder", so what one case leaves behind
        // cannot disturb the next.
        const fs::path file = dir.path() / (std::string("db-") + c.name);
        c.make(file);
        database_sqlite db(file.string());
        auto e = catch_qx([&] { db.open(); });
        EXPECT_EQ(e.code(), exception_codes::db_error);
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        EXPECT_FALSE(db.is_open());
    }
    // Checked once after all cases: the link was not followed to write to its target or change its
    // mode, the dangling link did not create its target, and nothing was put inside the folder.
    EXPECT_EQ(read_all(victim), "not yours");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

// SQLite would open such a name as a URI and create the file with the umask's mode.
TEST(sqlite_file_safety, a_uri_name_is_refused) {
    test::temp_dir dir("qx_dbfile-");
    const fs::path file = dir.path() / "k.db";
    database_sqlite db("file:" + file.string());
    auto e = catch_qx([&] { db.open(); });
    EXPECT_EQ(e.code(), exception_codes::db_error);
    EXPECT_NE(std::string(e.what()).find("is a URI"), std::string::npos) << e.what();
    EXPECT_FALSE(db.is_open());
    // The refusal has to come before anything is created on disk.
    EXPECT_FALSE(fs::exists(file));
}

TEST(sqlite_file_safety, a_database_open_to_others_is_narrowed_to_owner_only) {
    test::temp_dir dir("qx_dbfile-");
    const fs::path file = dir.path() / "loose.db";
    {
        // The inner scope ends this database object before the modes are loosened, so the later
        // open meets the file as a fresh start would.
        database_sqlite db(file.string());
        db.open();
        db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    }
    EXPECT_EQ(mode_of(file), 0600u);  // a new file
    std::ofstream(dir.path() / "loose.db-journal");  // a journal left behind, empty: nothing to replay
    ::chmod(file.c_str(), 0666);
    ::chmod((dir.path() / "loose.db-journal").c_str(), 0644);

    database_sqlite db(file.string());
    db.open();
    EXPECT_TRUE(db.is_table_exist("t"));
    EXPECT_EQ(mode_of(file), 0600u);
    // SQLite may remove the leftover journal while opening, so its mode counts only if it is still
    // there.
    if (fs::exists(dir.path() / "loose.db-journal")) {
        EXPECT_EQ(mode_of(dir.path() / "loose.db-journal"), 0600u);
    }
}

// A TCP port on 127.0.0.1 that takes connections and never says a word.
class silent_server {
public:
    // A constructor cannot use ASSERT, which returns from the function, so a missing socket is
    // recorded as a non-fatal failure. The kernel completes connections to a listening socket
    // without an accept, so a client connects and then waits for a reply.
    silent_server() {
        std::uint16_t port = 0;
        fd_ = qx::test::loopback_listener(16, port);
        if (fd_ < 0) ADD_FAILURE() << "no listening socket";
        port_ = port;
    }
    ~silent_server() { ::close(fd_); }
    // The object owns the descriptor; a copy would close it a second time.
    silent_server(const silent_server&) = delete;
    silent_server& operator=(const silent_server&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(pq_client_timeouts, a_server_that_never_answers_is_given_up) {
    // With this variable set, the default time-out is left out of the client defaults, and the
    // second attempt would measure the environment's value instead.
    ASSERT_EQ(std::getenv("PGCONNECT_TIMEOUT"), nullptr);
    silent_server server;
    const std::string base = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                             " dbname=qx user=qx sslmode=disable gssencmode=disable";
    struct attempt {
        std::string extra;
        int at_least_s;
        int below_s;
    };
    // The connection string's own time-out wins; without one the default applies.
    for (const attempt& a : {attempt{" connect_timeout=2", 1, 5}, attempt{"", 9, 15}}) {
        SCOPED_TRACE(a.extra);
        database_pq db(base + a.extra);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(catch_qx([&] { db.open(); }).code(), exception_codes::db_error);
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // The cast drops fractions, so a wait of 1.98 s counts as 1; hence the lower bound of 1
        // for a time-out of 2.
        EXPECT_GE(took.count(), a.at_least_s);
        EXPECT_LT(took.count(), a.below_s);
    }
}

TEST(pq_client_timeouts, defaults_cover_connect_and_keepalives) {
    // Asks for the defaults afresh on each call, so a change of the environment between two calls
    // shows. A keyword that is not in the list gives an empty string.
    auto has = [](const char* keyword) {
        for (const auto& [k, v] : database_pq::client_defaults())
            if (std::string(k) == keyword) return std::string(v);
        return std::string();
    };
    EXPECT_EQ(has("connect_timeout"), database_pq::default_connect_timeout);
    EXPECT_EQ(has("keepalives"), "1");
    EXPECT_EQ(has("keepalives_idle"), database_pq::default_keepalives_idle);
    EXPECT_EQ(has("keepalives_interval"), database_pq::default_keepalives_interval);
    EXPECT_EQ(has("keepalives_count"), database_pq::default_keepalives_count);
    // The environment's time-out, which libpq reads itself, is not overridden.
    ::setenv("PGCONNECT_TIMEOUT", "3", 1);
    // EXPECT lets the test run on after a mismatch, so the variable is still removed and does not
    // leak into tests that need it unset.
    EXPECT_EQ(has("connect_timeout"), "");
    ::unsetenv("PGCONNECT_TIMEOUT");
}

}  // namespace
}  // namespace qx
