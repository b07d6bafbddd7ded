// SPDX-License-Identifier: Apache-2.0
// Session identity and the open path's translation, with the stand-in session library at its
// fixed path. Runs in a private mount namespace (tmpfs on /opt); the tests run in order because
// the process keeps the session library once it has loaded it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pty_pair.h"
#include "serial/serial_port.h"
#include "session/port_map.h"
#include "session/session.h"

using namespace halcyon;
namespace fs = std::filesystem;

namespace {

struct FreeString {
    char* p = nullptr;
    ~FreeString() { std::free(p); }
};

// Never overwrites: rewriting a library the process has mapped would corrupt its code.
void installStandIn() {
    fs::create_directories("/opt/CRVDvx/lib");
    if (!fs::exists(kSessionLibraryPath))
        fs::copy_file(HALCYON_STANDIN_LIBRARY, kSessionLibraryPath);
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("HALCYON_PRIVATE_MOUNTS") == nullptr) {
            GTEST_SKIP() << "needs the private mount namespace (run through ctest)";
        }
        ::unsetenv("VXDEVROOT");
        ::unsetenv("STANDIN_TERMINAL_ID");
        ::unsetenv("STANDIN_DEVROOT");
    }
};

}  // namespace

TEST_F(SessionTest, A_WithoutLibraryTheDeviceRootComesFromTheEnvironment) {
    ASSERT_FALSE(fs::exists(kSessionLibraryPath));
    EXPECT_EQ(getSessionLibraryHandle(), nullptr);
    EXPECT_FALSE(getSessionTerminalID());
    EXPECT_FALSE(getSessionDevRoot()) << "VXDEVROOT unset";

    ::setenv("VXDEVROOT", "/var/vx/session-7", 1);
    EXPECT_EQ(getSessionDevRoot().value_or("<none>"), "/var/vx/session-7");
    EXPECT_FALSE(getSessionTerminalID()) << "no fallback for the terminal id";

    ::setenv("VXDEVROOT", "", 1);
    auto empty = getSessionDevRoot();
    ASSERT_TRUE(empty) << "an empty value is a device root, not none";
    EXPECT_EQ(*empty, "");
}

TEST_F(SessionTest, B_TerminalIdFallbackReadsTheDeviceRootLink) {
    FreeString out;
    EXPECT_EQ(vx_getTerminalId_compatability(nullptr), -1);
    EXPECT_EQ(vx_getTerminalId_compatability(&out.p), -1) << "VXDEVROOT unset";
    EXPECT_EQ(vx_getDevRoot_compatability(nullptr), -1);

    fs::create_directories("/opt/vxroot/terminals/TERM42");
    fs::create_symlink("/opt/vxroot/terminals/TERM42", "/opt/vxroot/current");
    ::setenv("VXDEVROOT", "/opt/vxroot/current", 1);
    ASSERT_EQ(vx_getTerminalId_compatability(&out.p), 0);
    EXPECT_STREQ(out.p, "TERM42");

    ::setenv("VXDEVROOT", "/opt/vxroot/terminals", 1);  // not a link
    FreeString none;
    EXPECT_EQ(vx_getTerminalId_compatability(&none.p), -1);

    // A link target that does not fit the 1023-byte buffer is refused, not cut short.
    const std::string longTarget = "/" + std::string(1100, 'x');
    fs::create_symlink(longTarget, "/opt/vxroot/long");
    ::setenv("VXDEVROOT", "/opt/vxroot/long", 1);
    FreeString cut;
    EXPECT_EQ(vx_getTerminalId_compatability(&cut.p), -1);
}

TEST_F(SessionTest, C_LibraryIsLoadedOnceItAppearsAndAnswersAlone) {
    ::setenv("VXDEVROOT", "/from/environment", 1);
    EXPECT_FALSE(getSessionTerminalID()) << "still absent: each call tries again";
    installStandIn();
    EXPECT_FALSE(getSessionTerminalID()) << "library loaded, entry point fails";
    ::setenv("STANDIN_TERMINAL_ID", "Term-9", 1);
    EXPECT_EQ(getSessionTerminalID().value_or("<none>"), "Term-9");
    EXPECT_NE(getSessionLibraryHandle(), nullptr);

    EXPECT_FALSE(getSessionDevRoot()) << "with the library loaded, VXDEVROOT is not consulted";
    ::setenv("STANDIN_DEVROOT", "/vx/dev/Term-9", 1);
    EXPECT_EQ(getSessionDevRoot().value_or("<none>"), "/vx/dev/Term-9");
}

TEST_F(SessionTest, D_OpenTranslatesALogicalNameInASession) {
    installStandIn();
    ::setenv("STANDIN_TERMINAL_ID", "Term-9", 1);
    halcyon::testing::PtyPair pty;
    addTerminalPortMapping("TERM-9", pty.slavePath(), "USB-COM1");

    const int handle = openSerialPort("usb-com1");
    ASSERT_GT(handle, 0) << "the mapped device is opened";
    EXPECT_EQ(openSerialPort(pty.slavePath()), -1) << "the physical device is the one held";
    closeSerialPort(handle);

    EXPECT_EQ(openSerialPort("USB-COM2"), -ENOENT) << "no mapping: the name itself is opened";
    ::unsetenv("STANDIN_TERMINAL_ID");
    EXPECT_EQ(openSerialPort("USB-COM1"), -ENOENT) << "outside a session: the name itself";

    // A mapped path too long for the open path's buffer is not used (and not cut short).
    ::setenv("STANDIN_TERMINAL_ID", "Term-9", 1);
    addTerminalPortMapping("Term-9", "/" + std::string(1100, 'd'), "LONG");
    EXPECT_EQ(openSerialPort("LONG"), -ENOENT);
}
