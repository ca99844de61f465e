// The tests' PostgreSQL server: scripts/test starts it and exports QX_TEST_PG_URI; by hand,
// eval "$(scripts/pg-test-server start)". Tests that need it fail when it is not given.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qx::test {

// Connection URI of database `database` on the test server; empty, with a failure recorded,
// when no server was given.
inline std::string pg_test_uri(const std::string& database) {
    const char* base = std::getenv("QX_TEST_PG_URI");
    if (base == nullptr || *base == '\0') {
        ADD_FAILURE() << "QX_TEST_PG_URI is not set: run scripts/test, or "
                         "eval \"$(scripts/pg-test-server start)\" before the tests";
        return {};
    }
    return std::string(base) + database;
}

}  // namespace qx::test
