// The server object in this process: its first instance() runs the start-up against a
// configuration of SQLite files in a temporary folder (each test runs in a process of its own).
#include "qxlinuxserver/core/server_facade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/server_config.h"
#include "support/catch_qx.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qx::test::source_path;

class server_facade_test : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("QX_PLUGIN_DIR");
        if (dir != nullptr && *dir != 0) qx::crypto::set_plugin_file(std::string(dir) + "/liborvcrypto.so");
        load_config(dir_.file("db/server.pass"));
    }
    void load_config(const std::string& ServerKey) {
        auto section = [this](const std::string& store, const std::string& extra = {}) {
            return "{\"connector\": \"sqlite\", \"filename\": \"" + dir_.file("db/" + store + ".db") +
                   "\", \"schemedb\": \"" + source_path("data/ddl/sqlite/" + store + ".sql") + "\"" + extra + "}";
        };
        const std::string text = "{\"core\": {\"serverkey\": \"" + ServerKey + "\"}, \"database\": " +
                                 section("entities", ", \"agents_config\": \"" + source_path("data/agents-policy.json") + "\"") +
                                 ", \"events\": " + section("events") +
                                 ", \"transport\": {\"agentsocket\": {\"port\": 7000, \"database\": " + section("messages") + "}}}";
        std::ofstream(dir_.file("qxlsd.conf")) << text;
        qx::server_config::instance()->load(dir_.file("qxlsd.conf"));
    }

    qx::test::temp_dir dir_{"qxfacade-"};
};

// Threads: runs under ThreadSanitizer with the concurrency label.
class server_facade_concurrency : public server_facade_test {};

TEST_F(server_facade_concurrency, instance_is_one_object_for_racing_first_callers) {
    constexpr int callers = 8;
    std::vector<qx::server_facade*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back([&seen, i] { seen[i] = qx::server_facade::instance(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(qx::server_facade::instance(), seen[0]);
}

// A server key file name as long as a name may be still gets its password file: the temporary
// name beside it is cut to fit.
TEST_F(server_facade_test, a_server_key_file_of_a_long_name_is_written) {
    const std::string path = dir_.file("db/" + std::string(250, 'k'));
    load_config(path);
    qx::server_facade::instance();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 16);
}

// The longest name of all: the lock beside it keeps the name's first 250 characters.
TEST_F(server_facade_test, a_server_key_file_of_the_longest_name_is_locked_and_written) {
    const std::string path = dir_.file("db/" + std::string(255, 'k'));
    load_config(path);
    qx::server_facade::instance();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(::stat(dir_.file("db/" + std::string(250, 'k') + ".lock").c_str(), &st), 0);
}

// A bare file name is the working folder's: the password file and its lock are made there.
TEST_F(server_facade_test, a_server_key_file_without_a_folder_is_written_in_the_working_folder) {
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    load_config("server.pass");
    qx::server_facade::instance();
    struct stat st{};
    ASSERT_EQ(::stat(dir_.file("server.pass").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(::stat(dir_.file("server.pass.lock").c_str(), &st), 0);
}

TEST_F(server_facade_test, start_up_stores_the_server_container_and_accessors_hand_out_the_members) {
    auto* facade = qx::server_facade::instance();
    // The container in memory is the stored one; its password is the file's 16 bytes, mode 0600.
    auto row = qx::db_facade::instance()->get_entities()->select(qx::db_select::auth().username("!Server"));
    ASSERT_TRUE(row);
    EXPECT_EQ(facade->get_server_kkp(), row->kkp());
    struct stat st{};
    ASSERT_EQ(::stat(dir_.file("db/server.pass").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 16);
    auto aw = qx::db_facade::instance()->get_entities()->select(qx::db_select::user().username("!Server"));
    ASSERT_TRUE(aw);
    EXPECT_TRUE(qx::db_facade::instance()->get_entities()->select(qx::db_select::agents_config()));
    EXPECT_EQ(qx::server_facade::encode_data(qx::bytes{'q', 'x', 'l'}), "cXhs");
    EXPECT_EQ(qx::server_facade::encode_data(qx::bytes{}), "");

    auto pool = facade->get_pool();
    auto crypto = facade->get_crypto_pool();
    auto close = facade->get_close();
    ASSERT_TRUE(pool && crypto && close);
    EXPECT_EQ(pool, facade->get_pool());
    EXPECT_EQ(crypto, facade->get_crypto_pool());
    EXPECT_EQ(close, facade->get_close());
    EXPECT_GE(pool.use_count(), 2);
    EXPECT_NE(facade->get_agents(), nullptr);

    // Before run: the close event is manual and not signalled, the pool has no workers and
    // refuses work that needs its epoll descriptor, the Diffie-Hellman pool is empty.
    EXPECT_TRUE(close->is_manual());
    EXPECT_FALSE(close->wait(10ms));
    EXPECT_EQ(qx::test::catch_qx([&] { pool->execute([] {}); }).code(), qx::exception_codes::undefined);
    EXPECT_EQ(crypto->size(), 0u);
    // Closing what never ran is harmless, and so is a second time.
    facade->destroy();
    facade->destroy();
    EXPECT_TRUE(close->wait(10ms));
}

}  // namespace
