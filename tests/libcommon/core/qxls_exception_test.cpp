#include "libcommon/core/qxls_exception.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/catch_qx.h"

namespace {

using qx::qxls_exception;

using qx::test::catch_qx;

TEST(qxls_exception, kind_and_code_forms) {
    struct row {
        qxls_exception e;
        std::string what;
        int code;
    };
    const row rows[] = {
        {catch_qx([] { qxls_exception::throw_exception(qx::e_system, 1); }), "System:Undefined", 1},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_internal, 10, false, "a", 7); }),
         "Internal:The action not found (a:7)", 10},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_database, 13, false, "", 0, "locked", 5); }),
         "Database:locked(5)", 13},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_none, 8, false, "x.cpp", 3, std::string("bob")); }),
         "The user(bob) not found (x.cpp:3)", 8},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_warning, 5); }), "Invalid argument", 5},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_internal, 12, false, "c.cpp", 9, 22); }),
         "Internal:Cryptoplugin error (22) (c.cpp:9)", 12},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_internal, 99); }), "Internal:", 99},
        {catch_qx([] {
             qx::property<std::string> name("col");
             qxls_exception::throw_exception(qx::e_internal, 18, false, "r.cpp", 1, name);
         }),
         "Internal:The field \"col\" not found (r.cpp:1)", 18},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.what(), r.what);
        EXPECT_EQ(r.e.code(), r.code);
    }
}

// The kind is a field of its own, whatever the text says.
TEST(qxls_exception, kind_is_a_field) {
    struct row {
        qxls_exception e;
        qx::qx_error kind;
    };
    const row rows[] = {
        {catch_qx([] { qxls_exception::throw_exception(qx::e_system, 1); }), qx::e_system},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_internal, 10, true, "a", 7); }), qx::e_internal},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_database, 13, false, "", 0, "x", 1); }), qx::e_database},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_warning, 5); }), qx::e_warning},
        {catch_qx([] { qxls_exception::throw_exception(qx::e_none, 8, false, "", 0, "bob"); }), qx::e_none},
        // The error-number forms are system errors although their text carries no prefix.
        {catch_qx([] { qxls_exception::throw_exception(2, false, "f.cpp", 4); }), qx::e_system},
        {catch_qx([] { qxls_exception::throw_exception(13, true, "%s", "f.cpp", 4); }), qx::e_system},
        {catch_qx([] { qxls_exception::throw_exception(static_cast<const GError*>(nullptr), false, "", 0); }), qx::e_none},
        {qxls_exception("Database:made by hand", 3), qx::e_none},
        {qxls_exception("made by hand", 3, qx::e_database), qx::e_database},
        {qxls_exception("t", 3, "", "f.cpp", 1, qx::e_internal), qx::e_internal},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.kind(), r.kind) << r.e.what();
        qxls_exception copy = r.e;
        EXPECT_EQ(copy.kind(), r.kind);
    }
}

// Every code's text with each kind, through the forms with and without a throw site.
TEST(qxls_exception, every_code_and_kind) {
    const char* const texts[] = {
        "Success", "Undefined", "The workstation is registered", "The user is registered", "Station id not found",
        "Invalid argument", "Database not open", "Key mismatch or data is corrupted", "The user(%s) not found",
        "The template not found", "The action not found", "The file(%s) not found", "Cryptoplugin error (%d)",
        "%s(%d)", "Access denied", "The main keypair not found", "Undefined behavior", "The admin not unique",
        "The field \"%s\" not found", "The passwords not equal", "The password not strength", "The filter is wrong",
        "The file is serverkey is not found", "The function (%s) is not found", "Load shared object: %s",
        "Invalid password", "Container is invalid", "The file is agents config is not found", "Agent not found",
    };
    const std::pair<qx::qx_error, std::string> kinds[] = {
        {qx::e_none, ""}, {qx::e_system, "System:"}, {qx::e_internal, "Internal:"},
        {qx::e_database, "Database:"}, {qx::e_warning, ""},
    };
    for (int code = 0; code <= 28; ++code) {
        EXPECT_EQ(qx::exception_codes::get_message(code), texts[code]) << code;
        for (const auto& entry : kinds) {
            const qx::qx_error kind = entry.first;
            const std::string& prefix = entry.second;
            auto bare = catch_qx([&] { qxls_exception::throw_exception(kind, code); });
            EXPECT_EQ(std::string(bare.what()), prefix + texts[code]) << code;
            EXPECT_EQ(bare.code(), code);
            EXPECT_TRUE(bare.backtrace().empty());
            auto sited = catch_qx([&] { qxls_exception::throw_exception(kind, code, false, "s.cpp", 11); });
            EXPECT_EQ(std::string(sited.what()), prefix + texts[code] + " (s.cpp:11)") << code;
        }
    }
}

// The argument lists the program's throw sites use, with the texts they give.
TEST(qxls_exception, formatted_argument_lists) {
    const char* cname = "name";
    qx::property<std::string> prop(std::string("propval"));
    struct row {
        qxls_exception e;
        std::string what;
    };
    const row rows[] = {
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_internal, 8, false, "", 0, prop); }),
         "Internal:The user(propval) not found"},
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_internal, 11, false, "", 0, std::string("/etc/x")); }),
         "Internal:The file(/etc/x) not found"},
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_internal, 12, false, "", 0, -7); }),
         "Internal:Cryptoplugin error (-7)"},
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_internal, 23, false, "", 0, const_cast<char*>(cname)); }),
         "Internal:The function (name) is not found"},
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_database, 13, false, "", 0, const_cast<char*>(cname), 19); }),
         "Database:name(19)"},
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_internal, 24, false, "", 0, cname); }),
         "Internal:Load shared object: name"},
        // Extra arguments to a text without placeholders are ignored.
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_internal, 14, false, "", 0, 5); }),
         "Internal:Access denied"},
        // An unknown code with arguments: the prefix alone.
        {catch_qx([&] { qxls_exception::throw_exception(qx::e_database, 40, false, "", 0, 5); }), "Database:"},
        // The error-number form with its argument lists.
        {catch_qx([&] { qxls_exception::throw_exception(13, false, "%s (%s)", "", 0, std::string("/root/k")); }),
         "Permission denied (/root/k)"},
        {catch_qx([&] { qxls_exception::throw_exception(111, false, "%s %s:%d", "", 0, cname, 8080); }),
         "Connection refused name:8080"},
        {catch_qx([&] {
             qxls_exception::throw_exception(98, false, "%s %s:%hu", "", 0, std::string("h"), static_cast<unsigned short>(443));
         }),
         "Address already in use h:443"},
        {catch_qx([&] {
             qxls_exception::throw_exception(110, false, "%s %s:%hu", "n.cpp", 3, cname, static_cast<unsigned short>(1));
         }),
         "Connection timed out name:1 (n.cpp:3)"},
    };
    for (const auto& r : rows) EXPECT_EQ(std::string(r.e.what()), r.what);
}

TEST(qxls_exception, backtrace_flag) {
    auto with = catch_qx([] { qxls_exception::throw_exception(qx::e_internal, 1, true, "b.cpp", 1); });
    auto without = catch_qx([] { qxls_exception::throw_exception(qx::e_internal, 1, false, "b.cpp", 1); });
    auto errno_form = catch_qx([] { qxls_exception::throw_exception(2, true, "b.cpp", 2); });
    EXPECT_NE(with.backtrace().find("File "), std::string::npos) << with.backtrace();
    EXPECT_TRUE(without.backtrace().empty());
    EXPECT_FALSE(errno_form.backtrace().empty());
    // The backtrace is not part of the text.
    EXPECT_EQ(std::string(with.what()), "Internal:Undefined (b.cpp:1)");
    qxls_exception copy = with;
    EXPECT_EQ(copy.backtrace(), with.backtrace());
    EXPECT_EQ(std::string(copy.what()), std::string(with.what()));
}

[[gnu::noinline]] void throw_here() {
    qxls_exception::throw_exception(qx::e_internal, 1, true, "b.cpp", 1);
}

// Symbolised on first use, once for all copies and threads; a second throw from the same site gives
// the same text (the frames' lines are remembered by address).
TEST(qxls_exception, backtrace_is_worked_out_on_demand) {
    auto first = catch_qx([] { throw_here(); });
    auto second = catch_qx([] { throw_here(); });
    std::vector<qxls_exception> copies(8, first);
    std::vector<std::string> seen(copies.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < copies.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = copies[i].backtrace(); });
    for (auto& t : threads) t.join();
    ASSERT_FALSE(seen[0].empty());
    // The throw site is there (a sanitizer's backtrace interceptor may add a frame before it), the capture is not.
    EXPECT_NE(seen[0].find("File qxls_exception_test.cpp:"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("throw_here"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("capture_trace"), std::string::npos) << seen[0];
    for (const auto& text : seen) EXPECT_EQ(text, seen[0]);
    EXPECT_EQ(first.backtrace(), seen[0]);
    EXPECT_EQ(&first.backtrace(), &copies[3].backtrace());  // one text shared by the copies
    // The call sites inside the test body differ (one line each), the frames below them match.
    const std::string a = second.backtrace(), b = first.backtrace();
    EXPECT_EQ(a.substr(0, a.find('\n')), b.substr(0, b.find('\n')));
}

TEST(qxls_exception, error_number_forms) {
    auto plain = catch_qx([] { qxls_exception::throw_exception(2, false, "f.cpp", 4); });
    EXPECT_EQ(std::string(plain.what()), "No such file or directory (f.cpp:4)");
    EXPECT_EQ(plain.code(), 2);

    auto formatted = catch_qx([] {
        qxls_exception::throw_exception(2, false, "%s (%s)", "f.cpp", 5, std::string("/tmp/x"));
    });
    EXPECT_EQ(std::string(formatted.what()), "No such file or directory (/tmp/x) (f.cpp:5)");
}

TEST(qxls_exception, glib_error_form) {
    GError* error = g_error_new_literal(g_quark_from_static_string("t"), 7, "bad json");
    auto e = catch_qx([&] { qxls_exception::throw_exception(error, false, "j.cpp", 2); });
    g_error_free(error);
    EXPECT_EQ(std::string(e.what()), "bad json (j.cpp:2)");
    EXPECT_EQ(e.code(), 1);
    auto null_error = catch_qx([] { qxls_exception::throw_exception(static_cast<const GError*>(nullptr), false, "j.cpp", 3); });
    EXPECT_EQ(std::string(null_error.what()), " (j.cpp:3)");
}

TEST(qxls_exception, table_and_long_text) {
    EXPECT_EQ(qx::exception_codes::get_message(29), "");
    EXPECT_EQ(qx::exception_codes::get_message(-1), "");
    EXPECT_EQ(qx::exception_codes::table_size(), 29u);
    EXPECT_EQ(qx::exception_codes::get_message(0), "Success");
    EXPECT_EQ(qx::exception_codes::get_message(28), "Agent not found");

    qxls_exception e(std::string(2000, 'x'), 1, "", "f.cpp", 1);
    EXPECT_EQ(std::string(e.what()).size(), 1023u);
}

}  // namespace
