// What a call raises as qxls_exception, for tests that check the code and text of a failure.
#pragma once

#include <gtest/gtest.h>

#include "libcommon/core/qxls_exception.h"

namespace qx::test {

// The qxls_exception `f` raises; records a test failure (and returns code -1) when it raises none.
template <typename F>
qxls_exception catch_qx(F&& f) {
    try {
        f();
    } catch (const qxls_exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return qxls_exception("", -1);
}

}  // namespace qx::test
