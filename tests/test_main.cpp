// Test entry point: fixes the locale and time zone and points the tests at the build tree,
// so a test binary behaves the same under ctest and when run by hand.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("LC_ALL", "C", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    // Keep what the caller set (ctest or a developer), else use the build's own folders.
    setenv("QX_BUILD_DIR", QX_TEST_BUILD_DIR, 0);
    setenv("QX_SOURCE_DIR", QX_TEST_SOURCE_DIR, 0);
    setenv("QX_PLUGIN_DIR", QX_TEST_PLUGIN_DIR, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
