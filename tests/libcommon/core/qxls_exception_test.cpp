#include "libcommon/core/qxls_exception.h"

#include <gtest/gtest.h>

namespace {

using qx::qxls_exception;

template <typename F>
qxls_exception catch_it(F&& f) {
    try {
        f();
    } catch (const qxls_exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return qxls_exception("", 0);
}

TEST(qxls_exception, kind_and_code_forms) {
    struct row {
        qxls_exception e;
        std::string what;
        int code;
    };
    const row rows[] = {
        {catch_it([] { qxls_exception::throw_exception(qx::e_system, 1); }), "System:Undefined", 1},
        {catch_it([] { qxls_exception::throw_exception(qx::e_internal, 10, false, "a", 7); }),
         "Internal:The action not found (a:7)", 10},
        {catch_it([] { qxls_exception::throw_exception(qx::e_database, 13, false, "", 0, "locked", 5); }),
         "Database:locked(5)", 13},
        {catch_it([] { qxls_exception::throw_exception(qx::e_none, 8, false, "x.cpp", 3, std::string("bob")); }),
         "The user(bob) not found (x.cpp:3)", 8},
        {catch_it([] { qxls_exception::throw_exception(qx::e_warning, 5); }), "Invalid argument", 5},
        {catch_it([] { qxls_exception::throw_exception(qx::e_internal, 12, false, "c.cpp", 9, 22); }),
         "Internal:Cryptoplugin error (22) (c.cpp:9)", 12},
        {catch_it([] { qxls_exception::throw_exception(qx::e_internal, 99); }), "Internal:", 99},
        {catch_it([] {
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

TEST(qxls_exception, error_number_forms) {
    auto plain = catch_it([] { qxls_exception::throw_exception(2, false, "f.cpp", 4); });
    EXPECT_EQ(std::string(plain.what()), "No such file or directory (f.cpp:4)");
    EXPECT_EQ(plain.code(), 2);

    auto formatted = catch_it([] {
        qxls_exception::throw_exception(2, false, "%s (%s)", "f.cpp", 5, std::string("/tmp/x"));
    });
    EXPECT_EQ(std::string(formatted.what()), "No such file or directory (/tmp/x) (f.cpp:5)");
}

TEST(qxls_exception, glib_error_form) {
    GError* error = g_error_new_literal(g_quark_from_static_string("t"), 7, "bad json");
    auto e = catch_it([&] { qxls_exception::throw_exception(error, false, "j.cpp", 2); });
    g_error_free(error);
    EXPECT_EQ(std::string(e.what()), "bad json (j.cpp:2)");
    EXPECT_EQ(e.code(), 1);
    auto null_error = catch_it([] { qxls_exception::throw_exception(static_cast<const GError*>(nullptr), false, "j.cpp", 3); });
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
