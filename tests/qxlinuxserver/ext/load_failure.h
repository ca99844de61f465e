// Table check of a client library binding's load failures: each library must fail to load with
// the given code and text, raised from the binding's own source file.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "libcommon/core/qxls_exception.h"

namespace qx::test {

struct load_failure {
    std::string library;
    int code;
    std::string text;    // part of what()
    std::string absent;  // must not appear in what(); empty for none
};

// `site` is the throw site's file name and colon, e.g. "(pq_so.cpp:".
template <typename Binding>
void expect_load_failures(std::span<const load_failure> cases, const std::string& site) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        try {
            Binding so(c.library);
            ADD_FAILURE() << "loaded";
        } catch (const qxls_exception& e) {
            EXPECT_EQ(e.code(), c.code);
            std::string what = e.what();
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
            if (!c.absent.empty()) {
                EXPECT_EQ(what.find(c.absent), std::string::npos) << what;
            }
            EXPECT_NE(what.find(site), std::string::npos) << what;
        }
    }
}

}  // namespace qx::test
