// The tool modes on a real SQLite entity database and the real plug-in:
// administrator import (first and later administrators, refusals) and the workstation export
// (first and later runs, the file it writes, and what a failure leaves behind).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libcommon/core/crate/crate.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/server_config.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/core/tool_modes.h"
#include "tests/client/admin_file.h"
#include "tests/support/source_path.h"

namespace {

using qx::bytes;
using qx::db_facade;
namespace fs = std::filesystem;

using ws_crate = qx::crt::crate<qx::crt::workstation, qx::crt::meta>;

using qx::test::source_path;

void use_built_plugin() {
    const char* dir = std::getenv("QX_PLUGIN_DIR");
    if (dir != nullptr && *dir != 0) qx::crypto::set_plugin_file(std::string(dir) + "/liborvcrypto.so");
}

struct plugin {
    qx::cryptlib_ptr lib = qx::crypto::get_lib();
    qx::basecrypt_ptr context = qx::crypto::build_context();
    Hash hash() const { return Hash(true, HashLen::hash_512_bit, HashAlgDef::gost, context->get_cryptoContext(), lib->libHandle); }
    Symmetric cipher() const { return Symmetric(true, context->get_cryptoContext(), lib->libHandle); }
};

bytes read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const bytes& data) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
}

// An administrator's key container as a console would hand it out.
struct admin_kkp {
    bytes id, kparam, kkp;
    qx::secure_string password;
};

admin_kkp make_admin(const char* password) {
    admin_kkp a;
    a.password = password;
    const auto made = qx::test_client::make_admin_container(a.password);
    a.id = made.id;
    a.kparam = made.kparam;
    a.kkp = made.kkp;
    return a;
}

bytes console_file(const std::string& user, const bytes& kparam, const bytes& kkp, std::string_view password) {
    return qx::test_client::pack_console_file(user, kparam, kkp, password);
}

// The password a main secret carries, opened with the administrator's container.
std::string open_main_secret(const admin_kkp& admin, const bytes& secret, const bytes& sender) {
    plugin p;
    Asymmetric a(p.lib->libHandle, p.context->get_cryptoContext(), AsymmetricAlgDef::Vko_Gostr3410, true);
    a.init();
    std::int32_t error = 0;
    a.asymm_importKeyByPass(a.asymmInst, admin.kkp.data(), static_cast<std::uint32_t>(admin.kkp.size()), admin.password->c_str(), &error);
    EXPECT_EQ(error, 0);
    a.importPublicData(a.asymmInst, sender.data(), static_cast<std::uint32_t>(sender.size()), &error);
    EXPECT_EQ(error, 0);
    std::uint32_t size = 0;
    std::uint8_t* plain = a.decrypt(a.asymmInst, secret.data(), static_cast<std::uint32_t>(secret.size()), &size, &error);
    EXPECT_EQ(error, 0);
    auto owner = p.context->own(plain, size);
    return std::string(reinterpret_cast<const char*>(owner.data()), owner.size());
}

bool main_keypair_opens_with(const bytes& kkp, const std::string& password) {
    plugin p;
    Asymmetric a(p.lib->libHandle, p.context->get_cryptoContext(), AsymmetricAlgDef::Vko_Gostr3410, true);
    a.init();
    std::int32_t error = 0;
    a.asymm_importKeyByPass(a.asymmInst, kkp.data(), static_cast<std::uint32_t>(kkp.size()), password.c_str(), &error);
    return error == 0;
}

class tool_modes_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_built_plugin(); }

    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qx_kkp_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        db_facade::destroy();
        configure("7000");
    }
    void TearDown() override {
        db_facade::destroy();
        fs::remove_all(dir_);
    }

    std::string section(const std::string& file, const std::string& ddl) const {
        return R"({"connector": "sqlite", "filename": ")" + (dir_ / file).string() + R"(", "schemedb": ")" +
               source_path("data/ddl/sqlite/" + ddl) + "\"}";
    }
    // The port as JSON text; empty leaves the key out.
    void configure(const std::string& port) {
        const std::string port_member = port.empty() ? std::string() : "\"port\": " + port + ", ";
        const std::string conf = "{\"database\": " + section("db/entities.db", "entities.sql") +
                                 ", \"events\": " + section("db/events.db", "events.sql") +
                                 ", \"transport\": {\"agentsocket\": {" + port_member +
                                 "\"database\": " + section("db/messages.db", "messages.sql") + "}}}";
        const fs::path file = dir_ / "qxlsd.conf";
        std::ofstream(file) << conf;
        qx::server_config::instance()->load(file.string());
    }

    qx::entities_db_ptr db() { return db_facade::instance()->get_entities(); }
    void import_kkp_admin(const qx::secure_string& password, const std::string& file) {
        qx::tool_modes::import_kkp_admin(db(), password, file);
    }
    // The port as the program takes it: from the configuration, before the store is touched.
    void export_kkp_default_agent(const std::string& host, const qx::secure_string& password, const std::string& file) {
        const std::uint16_t port = qx::tool_modes::agent_port(qx::server_config::instance()->get_agent_socket());
        qx::tool_modes::export_kkp_default_agent(db(), port, host, password, file);
    }
    std::vector<std::shared_ptr<qx::storage_row::admin>> admins() { return db()->select(qx::db_select::admins()); }
    qx::rows_type main_keypairs() { return db()->select_columns(qx::db_select::main_keypair()); }
    std::shared_ptr<qx::storage_row::auth> agents_auth() { return db()->select(qx::db_select::auth().username("!Agents")); }
    qx::rows_type aws() {
        qx::db_select::aws r;
        r.all_aws(0LL, 100LL, qx::datafilter());
        return db()->select_columns(std::move(r));
    }
    qx::rows_type users() {
        qx::db_select::users r;
        r.all_users(0LL, 100LL, qx::datafilter());
        return db()->select_columns(std::move(r));
    }

    fs::path admin_file(const admin_kkp& a, const std::string& user, const std::string& name = "admin.kkp") {
        const fs::path file = dir_ / name;
        write_file(file, console_file(user, a.kparam, a.kkp, a.password->c_str()));
        return file;
    }

    // Runs f and returns the exception it raised (code and what()).
    template <typename F>
    static std::pair<int, std::string> failure(F&& f) {
        try {
            f();
        } catch (const qx::qxls_exception& e) {
            return {e.code(), e.what()};
        }
        ADD_FAILURE() << "no exception";
        return {0, ""};
    }

    std::vector<std::string> out_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "out")) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
};

template <typename T>
T column(const qx::columns_type& row, const std::string& name) {
    auto it = row.find(name);
    if (it == row.end()) return T{};
    const T* v = std::get_if<T>(&it->second);
    return v != nullptr ? *v : T{};
}

TEST_F(tool_modes_test, first_administrator_gets_the_main_key_pair) {
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());

    const auto kp = main_keypairs();
    ASSERT_EQ(kp.size(), 1u);
    const bytes pair_kkp = column<bytes>(kp[0], "authKKP");
    EXPECT_FALSE(pair_kkp.empty());
    EXPECT_FALSE(column<bytes>(kp[0], "publicKey").empty());

    const auto list = admins();
    ASSERT_EQ(list.size(), 1u);
    const qx::columns_type row = list[0]->get_row();
    EXPECT_EQ(column<std::string>(row, "userName"), "root");
    EXPECT_EQ(list[0]->get<long>("liveStatus"), 3);
    EXPECT_FALSE(list[0]->get<bool>("isBlocked"));
    const bytes secret = list[0]->get<bytes>("mainSecret");
    const bytes sender = list[0]->get<bytes>("publicMainSecret");
    ASSERT_FALSE(secret.empty());
    ASSERT_FALSE(sender.empty());
    EXPECT_EQ(list[0]->get<bytes>("publicKey"), qx::server_crypto::export_public_data(a.kkp));

    // The auth row under the container's digest, which gen_kkp also reported as its id.
    EXPECT_EQ(qx::crypto::get_hash(a.kkp), a.id);
    const auto auth = db()->select(qx::db_select::auth().kkpid(a.id));
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->kparam(), a.kparam);
    EXPECT_EQ(list[0]->get<long long>("authId"), auth->get<long long>("id"));

    // The main secret is the password of the main key pair, readable with the admin's key only.
    const std::string main_password = open_main_secret(a, secret, sender);
    EXPECT_EQ(main_password.size(), 16u);
    EXPECT_TRUE(main_keypair_opens_with(pair_kkp, main_password));
    EXPECT_FALSE(main_keypair_opens_with(pair_kkp, "not the password"));
}

TEST_F(tool_modes_test, later_administrators_get_no_secrets) {
    const admin_kkp a = make_admin("first admin pass"), b = make_admin("second admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());
    const bytes pair_before = column<bytes>(main_keypairs()[0], "authKKP");
    import_kkp_admin(b.password, admin_file(b, "second", "b.kkp").string());

    const auto kp = main_keypairs();
    ASSERT_EQ(kp.size(), 1u);
    EXPECT_EQ(column<bytes>(kp[0], "authKKP"), pair_before);
    const auto list = admins();
    ASSERT_EQ(list.size(), 2u);
    const auto& second = list[0]->get<std::string>("userName") == "second" ? list[0] : list[1];
    EXPECT_EQ(second->get<std::string>("userName"), "second");
    EXPECT_EQ(second->get<long>("liveStatus"), 1);
    EXPECT_TRUE(second->get<bytes>("mainSecret").empty());
    EXPECT_TRUE(second->get<bytes>("publicMainSecret").empty());
    EXPECT_TRUE(second->get<bytes>("publicKey").empty());
    const auto auth = db()->select(qx::db_select::auth().kkpid(b.id));
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(second->get<long long>("authId"), auth->get<long long>("id"));
}

TEST_F(tool_modes_test, the_same_container_twice_is_refused_and_changes_nothing) {
    const admin_kkp a = make_admin("first admin pass");
    const fs::path file = admin_file(a, "root");
    import_kkp_admin(a.password, file.string());
    const auto [code, text] = failure([&] { import_kkp_admin(a.password, file.string()); });
    EXPECT_EQ(code, 17);
    EXPECT_EQ(text, "The admin not unique");
    EXPECT_EQ(admins().size(), 1u);
    EXPECT_EQ(main_keypairs().size(), 1u);
    // Also under another name: the container decides.
    const auto again = failure([&] { qx::tool_modes::import_admin(db(), "other", a.kkp, a.kparam); });
    EXPECT_EQ(again.first, 17);
    EXPECT_EQ(admins().size(), 1u);
}

TEST_F(tool_modes_test, unreadable_files_are_refused) {
    const admin_kkp a = make_admin("first admin pass");
    const bytes good = console_file("root", a.kparam, a.kkp, a.password->c_str());
    bytes damaged = good;
    damaged[60] ^= 0x01;
    struct row {
        const char* what;
        bytes file;
        const char* password;
        int code;
        const char* text;
    };
    const std::vector<row> rows = {
        {"wrong password", good, "first admin pas", 25, "Invalid password"},
        {"truncated", bytes(good.begin(), good.begin() + 100), "first admin pass", 25, "Invalid password"},
        {"shorter than the fixed part", bytes(good.begin(), good.begin() + 63), "first admin pass", 25, "Invalid password"},
        {"damaged", damaged, "first admin pass", 25, "Invalid password"},
        {"empty file", {}, "first admin pass", 25, "Invalid password"},
        {"empty user name", console_file("", a.kparam, a.kkp, "first admin pass"), "first admin pass", 26, "Container is invalid"},
        {"no key parameter", console_file("root", {}, a.kkp, "first admin pass"), "first admin pass", 26, "Container is invalid"},
        {"no container", console_file("root", a.kparam, {}, "first admin pass"), "first admin pass", 26, "Container is invalid"},
    };
    for (const auto& r : rows) {
        write_file(dir_ / "bad.kkp", r.file);
        const auto [code, text] = failure([&] { import_kkp_admin(r.password, (dir_ / "bad.kkp").string()); });
        EXPECT_EQ(code, r.code) << r.what;
        EXPECT_EQ(text, r.text) << r.what;
    }
    // A password is taken up to its first zero byte.
    qx::secure_string with_zero(std::string("first admin pass\0tail", 21));
    write_file(dir_ / "good.kkp", good);
    EXPECT_NO_THROW(import_kkp_admin(with_zero, (dir_ / "good.kkp").string()));
    EXPECT_EQ(admins().size(), 1u);
}

TEST_F(tool_modes_test, missing_paths_and_folders_are_not_found) {
    for (const fs::path& path : {dir_ / "nothing.kkp", dir_ / "out"}) {
        const auto [code, text] = failure([&] { import_kkp_admin("x", path.string()); });
        EXPECT_EQ(code, 11) << path;
        EXPECT_EQ(text.rfind("Internal:The file(" + path.string() + ") not found (", 0), 0u) << text;
    }
    EXPECT_TRUE(admins().empty());
}

TEST_F(tool_modes_test, failed_import_commit_leaves_nothing) {
    const admin_kkp a = make_admin("first admin pass");
    const fs::path file = admin_file(a, "root");
    // A deferred constraint that the admin row breaks: checked only at COMMIT.
    db()->execute("CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);");
    db()->execute("CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
    db()->execute("CREATE TRIGGER probe_admins AFTER INSERT ON admins BEGIN INSERT INTO probe VALUES (42); END;");
    const auto [code, text] = failure([&] { import_kkp_admin(a.password, file.string()); });
    EXPECT_EQ(code, 13);
    EXPECT_EQ(text.rfind("Database:The transaction is not committed(", 0), 0u) << text;
    EXPECT_TRUE(admins().empty());
    EXPECT_TRUE(main_keypairs().empty());
    EXPECT_EQ(db()->select(qx::db_select::auth().kkpid(a.id)), nullptr);
}

TEST_F(tool_modes_test, first_administrator_with_an_unreadable_container_changes_nothing) {
    // The file opens, but the plug-in cannot load the container it carries: the main key pair
    // made before that point is rolled back with the rest.
    const admin_kkp a = make_admin("first admin pass");
    bytes broken = a.kkp;
    broken.resize(broken.size() / 2);
    write_file(dir_ / "broken.kkp", console_file("root", a.kparam, broken, "first admin pass"));
    const auto [code, text] = failure([&] { import_kkp_admin(a.password, (dir_ / "broken.kkp").string()); });
    EXPECT_EQ(code, 26);
    EXPECT_EQ(text, "Container is invalid");
    EXPECT_TRUE(admins().empty());
    EXPECT_TRUE(main_keypairs().empty());
    EXPECT_EQ(db()->select(qx::db_select::auth().kkpid(qx::crypto::get_hash(broken))), nullptr);
    // The proper container still goes in afterwards.
    EXPECT_NO_THROW(import_kkp_admin(a.password, admin_file(a, "root").string()));
    EXPECT_EQ(admins().size(), 1u);
}

// Whatever a file carries is checked before it is stored: a container the plug-in cannot read
// and a user name that is no UTF-8 text are refused, for the first and for later administrators.
TEST_F(tool_modes_test, bad_containers_and_names_are_refused_and_change_nothing) {
    const admin_kkp first = make_admin("first admin pass"), later = make_admin("later admin pass");
    bytes flipped = later.kkp;
    flipped[flipped.size() / 2] ^= 0x40;
    bytes longer = later.kkp;
    longer.push_back(0);
    struct row {
        const char* what;
        std::string user;
        bytes kkp;
    };
    const std::vector<row> rows = {
        {"damaged container", "later", flipped},
        {"truncated container", "later", bytes(later.kkp.begin(), later.kkp.end() - 1)},
        {"container with a trailing byte", "later", longer},
        {"random bytes", "later", bytes(later.kkp.size(), 0x5a)},
        {"user name not UTF-8", "lat\xff\xfe" "er", later.kkp},
        {"user name with a broken sequence", "\xc3(", later.kkp},
        {"user name with a zero byte", std::string("la\0ter", 6), later.kkp},
    };
    auto refuse_all = [&](const char* phase) {
        const std::size_t admins_before = admins().size(), keypairs_before = main_keypairs().size();
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(phase) + ": " + r.what);
            write_file(dir_ / "bad.kkp", console_file(r.user, later.kparam, r.kkp, "later admin pass"));
            const auto [code, text] = failure([&] { import_kkp_admin("later admin pass", (dir_ / "bad.kkp").string()); });
            EXPECT_EQ(code, 26);
            EXPECT_EQ(text, "Container is invalid");
            EXPECT_EQ(admins().size(), admins_before);
            EXPECT_EQ(main_keypairs().size(), keypairs_before);
            EXPECT_EQ(db()->select(qx::db_select::auth().kkpid(qx::crypto::get_hash(r.kkp))), nullptr);
        }
    };
    refuse_all("first administrator");
    import_kkp_admin(first.password, admin_file(first, "root").string());
    refuse_all("later administrator");
    // The good one still goes in.
    import_kkp_admin(later.password, admin_file(later, "later", "later.kkp").string());
    EXPECT_EQ(admins().size(), 2u);
}

TEST_F(tool_modes_test, export_before_any_administrator_stores_nothing) {
    const fs::path out = dir_ / "out" / "agent.kkp";
    const auto [code, text] = failure([&] { export_kkp_default_agent("qx.example", "agents pass", out.string()); });
    EXPECT_EQ(code, 15);
    EXPECT_EQ(text.rfind("Internal:The main keypair not found (", 0), 0u) << text;
    EXPECT_EQ(agents_auth(), nullptr);
    EXPECT_TRUE(aws().empty());
    EXPECT_TRUE(users().empty());
    EXPECT_TRUE(out_files().empty());
}

TEST_F(tool_modes_test, first_and_later_exports) {
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());
    const bytes main_public = column<bytes>(main_keypairs()[0], "publicKey");
    const fs::path out = dir_ / "out" / "agent.kkp";

    export_kkp_default_agent("qx.example.org", "agents pass", out.string());
    const auto first_auth = agents_auth();
    ASSERT_NE(first_auth, nullptr);
    const auto aw_rows = aws();
    ASSERT_EQ(aw_rows.size(), 1u);
    EXPECT_EQ(column<std::string>(aw_rows[0], "hostName"), "!Agents");
    EXPECT_EQ(column<std::string>(aw_rows[0], "ip"), "0.0.0.0");
    EXPECT_EQ(qx::storage_row::aw(qx::columns_type(aw_rows[0])).get<long>("liveStatus"), 3);
    EXPECT_EQ(qx::storage_row::aw(qx::columns_type(aw_rows[0])).get<long>("recType"), 3);
    EXPECT_EQ(qx::storage_row::aw(qx::columns_type(aw_rows[0])).get<long long>("authId"), first_auth->get<long long>("id"));
    const auto user_rows = users();
    ASSERT_EQ(user_rows.size(), 1u);
    const qx::storage_row::user agents_user{qx::columns_type(user_rows[0])};
    EXPECT_EQ(agents_user.get<std::string>("userName"), "!Agents");
    EXPECT_EQ(agents_user.get<long>("liveStatus"), 3);
    EXPECT_EQ(agents_user.get<long>("recType"), 3);
    EXPECT_EQ(agents_user.get<long long>("awId"), qx::storage_row::aw(qx::columns_type(aw_rows[0])).get<long long>("id"));

    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(out_files(), std::vector<std::string>{"agent.kkp"});

    auto read_back = [&](const char* password) {
        const bytes file = read_file(out);
        ws_crate c;
        plugin p;
        auto cipher = p.cipher();
        auto hash = p.hash();
        auto result = c.unpack(file.begin(), file.end(), cipher, hash, password);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
        return c;
    };
    const ws_crate first = read_back("agents pass");
    EXPECT_EQ(first.stuff().pub_key(), main_public);
    EXPECT_EQ(first.stuff().address(), "qx.example.org");
    EXPECT_EQ(first.stuff().port(), 7000);
    EXPECT_EQ(first.container(), first_auth->kkp());
    EXPECT_EQ(qx::crypto::get_hash(first.container()), first_auth->kkpid());

    // A session key that the renewal must clear.
    db()->update(qx::db_update::auth().symmkey(first_auth->kkpid(), bytes{1, 2, 3}));
    ASSERT_FALSE(db()->select(qx::db_select::auth().kkpid(first_auth->kkpid()))->symmkey().empty());

    export_kkp_default_agent("other.example.org", "new agents pass", out.string());
    const auto second_auth = agents_auth();
    ASSERT_NE(second_auth, nullptr);
    EXPECT_EQ(second_auth->get<long long>("id"), first_auth->get<long long>("id"));
    EXPECT_NE(second_auth->kkpid(), first_auth->kkpid());
    EXPECT_NE(second_auth->kkp(), first_auth->kkp());
    EXPECT_EQ(aws().size(), 1u);
    EXPECT_EQ(users().size(), 1u);
    const auto renewed = db()->select(qx::db_select::auth().kkpid(second_auth->kkpid()));
    ASSERT_NE(renewed, nullptr);
    EXPECT_NE(renewed->kparam(), bytes());
    EXPECT_TRUE(renewed->symmkey().empty());
    EXPECT_EQ(db()->select(qx::db_select::auth().kkpid(first_auth->kkpid())), nullptr);

    const ws_crate second = read_back("new agents pass");
    EXPECT_EQ(second.stuff().address(), "other.example.org");
    EXPECT_EQ(second.container(), second_auth->kkp());
    EXPECT_EQ(out_files(), std::vector<std::string>{"agent.kkp"});
}

TEST_F(tool_modes_test, agent_port_takes_its_low_16_bits) {
    configure("70000");
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());
    const fs::path out = dir_ / "out" / "agent.kkp";
    export_kkp_default_agent("h", "agents pass", out.string());
    const bytes file = read_file(out);
    ws_crate c;
    plugin p;
    auto cipher = p.cipher();
    auto hash = p.hash();
    ASSERT_TRUE(std::holds_alternative<std::monostate>(c.unpack(file.begin(), file.end(), cipher, hash, "agents pass")));
    EXPECT_EQ(c.stuff().port(), 4464);
}

TEST_F(tool_modes_test, export_failures_leave_database_and_folder_as_they_were) {
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());

    // No folder for the file: nothing is committed.
    {
        const auto [code, text] = failure(
            [&] { export_kkp_default_agent("h", "agents pass", (dir_ / "missing" / "agent.kkp").string()); });
        EXPECT_EQ(code, ENOENT);
        EXPECT_EQ(agents_auth(), nullptr);
        EXPECT_TRUE(aws().empty());
    }
    // The target is a folder.
    {
        const auto [code, text] = failure([&] { export_kkp_default_agent("h", "agents pass", (dir_ / "out").string()); });
        EXPECT_EQ(code, EISDIR);
        EXPECT_EQ(agents_auth(), nullptr);
    }
    // No agent socket section, so no port (the facade is open already).
    {
        const std::string conf = "{\"database\": " + section("db/entities.db", "entities.sql") +
                                 ", \"events\": " + section("db/events.db", "events.sql") + "}";
        std::ofstream(dir_ / "qxlsd.conf") << conf;
        qx::server_config::instance()->load((dir_ / "qxlsd.conf").string());
        const auto [code, text] =
            failure([&] { export_kkp_default_agent("h", "agents pass", (dir_ / "out" / "agent.kkp").string()); });
        EXPECT_EQ(code, 18);
        EXPECT_EQ(text, "Internal:The key \"port\" is missing from the configuration section \"transport.agentsocket\"");
        configure("\"7000\"");
        const auto [type_code, type_text] = failure([&] { export_kkp_default_agent("h", "p", (dir_ / "out" / "a.kkp").string()); });
        EXPECT_EQ(type_code, 5);
        EXPECT_EQ(type_text, "Internal:The key \"port\" of the configuration section \"transport.agentsocket\" must be a number, not a text");
        configure("7000");
        EXPECT_EQ(agents_auth(), nullptr);
    }
    // A commit that fails: no file, no temporary, no rows.
    {
        db()->execute("CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);");
        db()->execute("CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
        db()->execute("CREATE TRIGGER probe_aws AFTER INSERT ON aws BEGIN INSERT INTO probe VALUES (42); END;");
        const auto [code, text] =
            failure([&] { export_kkp_default_agent("h", "agents pass", (dir_ / "out" / "agent.kkp").string()); });
        EXPECT_EQ(code, 13);
        EXPECT_EQ(text.rfind("Database:The transaction is not committed(", 0), 0u) << text;
        EXPECT_EQ(agents_auth(), nullptr);
        EXPECT_TRUE(aws().empty());
        EXPECT_TRUE(users().empty());
        db()->execute("DROP TRIGGER probe_aws;");
    }
    EXPECT_TRUE(out_files().empty());

    // And with the set-up mended the export goes through.
    EXPECT_NO_THROW(export_kkp_default_agent("h", "agents pass", (dir_ / "out" / "agent.kkp").string()));
    EXPECT_EQ(out_files(), std::vector<std::string>{"agent.kkp"});
}

TEST_F(tool_modes_test, failed_export_keeps_the_previous_file_and_long_names_work) {
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());
    // The longest name a folder takes: the file beside it under construction must fit too.
    const fs::path out = dir_ / "out" / std::string(255 - 4, 'n').append(".kkp");
    export_kkp_default_agent("h", "agents pass", out.string());
    const bytes before = read_file(out);
    const bytes container = agents_auth()->kkp();
    ASSERT_FALSE(before.empty());

    // A commit that fails leaves the earlier file, which still matches the stored container.
    db()->execute("CREATE TABLE probe_parent (id INTEGER PRIMARY KEY);");
    db()->execute("CREATE TABLE probe (x INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED);");
    db()->execute("CREATE TRIGGER probe_auth AFTER UPDATE ON auth BEGIN INSERT INTO probe VALUES (42); END;");
    EXPECT_EQ(failure([&] { export_kkp_default_agent("h", "agents pass", out.string()); }).first, 13);
    EXPECT_EQ(read_file(out), before);
    EXPECT_EQ(agents_auth()->kkp(), container);
    EXPECT_EQ(out_files(), std::vector<std::string>{out.filename().string()});
}

// At the target, a link (to a file, to a folder, dangling) is replaced and never followed; a FIFO
// or a device node is refused with nothing stored; so is a host name that is no UTF-8 text.
TEST_F(tool_modes_test, export_targets) {
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "folder" / "inside") << "keep me too";
    const fs::path out = dir_ / "out" / "agent.kkp";

    for (const fs::path& link_to : {victim, dir_ / "folder", dir_ / "absent"}) {
        SCOPED_TRACE(link_to.string());
        fs::remove(out);
        fs::create_symlink(link_to, out);
        export_kkp_default_agent("h", "agents pass", out.string());
        EXPECT_FALSE(fs::is_symlink(out));
        EXPECT_TRUE(fs::is_regular_file(out));
        EXPECT_EQ(out_files(), std::vector<std::string>{"agent.kkp"});
    }
    EXPECT_EQ(read_file(victim), bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(read_file(dir_ / "folder" / "inside").size(), 11u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "folder"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir_ / "absent"));

    const bytes stored = agents_auth()->kkp();
    fs::remove(out);
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    const fs::path device = dir_ / "out" / "device.kkp";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << "needs root";
    for (const fs::path& target : {out, device}) {
        const auto [code, text] = failure([&] { export_kkp_default_agent("h", "agents pass", target.string()); });
        EXPECT_EQ(code, EEXIST);
        EXPECT_EQ(text.rfind("The file(" + target.string() + ") exists and is not a regular file (", 0), 0u) << text;
        EXPECT_EQ(agents_auth()->kkp(), stored);
    }
    EXPECT_TRUE(fs::is_fifo(out));
    EXPECT_TRUE(fs::is_character_file(device));
    fs::remove(device);

    fs::remove(out);
    for (const char* host : {"h\xff", "\xe2\x82", "\xc0\xaf"}) {
        const auto [code, text] = failure([&] { export_kkp_default_agent(host, "agents pass", out.string()); });
        EXPECT_EQ(code, 5);
        EXPECT_EQ(text, "Internal:The host name is not valid UTF-8");
        EXPECT_EQ(agents_auth()->kkp(), stored);
    }
    EXPECT_TRUE(out_files().empty());
    // A host name in any script is fine.
    EXPECT_NO_THROW(export_kkp_default_agent("сервер.example", "agents pass", out.string()));
}

TEST_F(tool_modes_test, export_replaces_a_link_without_following_it) {
    const admin_kkp a = make_admin("first admin pass");
    import_kkp_admin(a.password, admin_file(a, "root").string());
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep me";
    const fs::path out = dir_ / "out" / "agent.kkp";
    fs::create_symlink(victim, out);

    export_kkp_default_agent("h", "agents pass", out.string());
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_TRUE(fs::is_regular_file(out));
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

}  // namespace
