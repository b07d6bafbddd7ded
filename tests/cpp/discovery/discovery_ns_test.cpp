// SPDX-License-Identifier: Apache-2.0
// Serial and parallel discovery over real directories, symbolic links and device nodes at the
// fixed host paths, with the stand-in session library at its fixed path. Runs in a private
// mount namespace (tmpfs on /dev and /opt); the session is steered through the stand-in's
// environment variables.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <thread>
#include <tuple>

#include "discovery/discovery.h"
#include "discovery/port_description.h"
#include "session/port_map.h"
#include "session/session.h"

using namespace halcyon;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

const char* const kFixtureDevices = "/dev/fixture";  // targets the host names link to
// Device root of the simulated session. Its serial devices lie in dev/term below it, its printers
// in dev/printer and dev/printers.
const char* const kSessionRoot = "/opt/sess";

void makeDir(const std::string& path) {
    fs::create_directories(path);
}

// Makes a real node, which needs the right to call mknod but no driver behind the number, so
// majors such as 240 work without hardware. The type defaults to a character device; S_IFBLK gives
// a block device. A failed ASSERT leaves only this helper: the failure is recorded and the caller
// goes on.
void makeDevice(const std::string& path, unsigned major, unsigned minor, mode_t type = S_IFCHR) {
    makeDir(fs::path(path).parent_path());
    ASSERT_EQ(::mknod(path.c_str(), type | 0600, ::makedev(major, minor)), 0) << path;
}

// The target comes first, as in symlink(2). It is stored as text and not looked up, so the same
// helper makes dangling and relative links.
void makeLink(const std::string& target, const std::string& path) {
    makeDir(fs::path(path).parent_path());
    fs::create_symlink(target, path);
}

void makeFile(const std::string& path, const std::string& content = "") {
    makeDir(fs::path(path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

// Entry names as the directory yields them, without "." and "..".
Names directoryOrder(const std::string& path) {
    // readdir promises no particular order, so expected lists are built from what the directory
    // really yields instead of being sorted or written out.
    Names names;
    DIR* dir = ::opendir(path.c_str());
    // A path that is missing or not a directory gives an empty list, which is just what such a
    // host directory should add to the expected names.
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The predicate sees the bare entry name; the prefix is added only to names that are kept. Order
// is preserved, so the output of directoryOrder stays comparable.
Names filtered(const Names& names, const std::function<bool(const std::string&)>& keep,
               const std::string& prefix = "") {
    Names out;
    for (const auto& name : names)
        if (keep(name)) out.push_back(prefix + name);
    return out;
}

Names concat(std::initializer_list<Names> groups) {
    Names out;
    for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
    return out;
}

// A dot anywhere disqualifies a name: both "a.bak" and ".hidden" are refused.
bool withoutDot(const std::string& name) {
    return name.find('.') == std::string::npos;
}

// Sources with no Linux ports at all: what the results are without the extension.
DiscoveryOptions withoutLinuxPorts() {
    DiscoveryOptions options;
    // The four paths are, in order, the tty, printer and usbmisc class directories and the device
    // directory.
    options.linuxPorts = {"/opt/none", "/opt/none", "/opt/none", "/opt/none"};
    return options;
}

// Only the environment changes here; the port map is untouched. Existing values are overwritten,
// so a second call moves the test to another terminal while the mappings of the first one remain.
void startSession(const std::string& terminalId, const std::string& root = kSessionRoot) {
    ::setenv("STANDIN_TERMINAL_ID", terminalId.c_str(), 1);
    ::setenv("STANDIN_DEVROOT", root.c_str(), 1);
}

// Gives each test empty device directories, an empty port map and no session. The suite setup
// decides once whether this process has a private /dev and /opt; without them each test is skipped
// and nothing is deleted. Otherwise reset runs before and after each test, and tests with a table
// of cases call it again between cases.
class DiscoveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only the exact value "1" counts. This check guards the recursive deletes in reset, which
        // would otherwise hit the machine's own /dev.
        const char* privateDev = std::getenv("HALCYON_PRIVATE_DEV");
        inNamespace_ = privateDev != nullptr && std::string(privateDev) == "1";
        if (!inNamespace_) return;
        // Never overwritten: the process keeps the library mapped once loaded.
        fs::create_directories("/opt/CRVDvx/lib");
        if (!fs::exists(kSessionLibraryPath))
            fs::copy_file(HALCYON_STANDIN_LIBRARY, kSessionLibraryPath);
    }

    void SetUp() override {
        if (!inNamespace_) GTEST_SKIP() << "needs the private /dev and /opt (run through ctest)";
        reset();
    }
    // GoogleTest calls TearDown even when SetUp skipped the test, so the namespace has to be
    // checked again here.
    void TearDown() override {
        if (inNamespace_) reset();
    }

    static void reset() {
        for (const char* path :
             {"/dev/term", "/dev/cua", "/dev/bpp0", "/dev/ecpp0", "/dev/printers", kFixtureDevices,
              kSessionRoot, "/opt/sys", "/opt/xdev", "/opt/deep", "/opt/map"}) {
            // With an error_code a failed removal does not throw. Paths that do not exist are no
            // error, and links are removed without following them.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
        // The port map belongs to the process and not to a test, so mappings would otherwise leak
        // into the next test or case.
        clearPortMapForTesting();
        ::unsetenv("STANDIN_TERMINAL_ID");
        ::unsetenv("STANDIN_DEVROOT");
        ::unsetenv("VXDEVROOT");
    }

    // Returns the path to hand to discoverSerialPorts. The name is fixed, so a second call within
    // a test replaces the first map.
    static std::string writeMapFile(const std::string& content) {
        makeFile("/opt/map/ports.map", content);
        return "/opt/map/ports.map";
    }

    // Static because SetUpTestSuite runs before any fixture object exists; it is set once and read
    // by each test.
    static bool inNamespace_;
};

bool DiscoveryTest::inNamespace_ = false;

}  // namespace

// Outside a session every dot-free entry of both host directories is listed under its path
// and counted; the host directories are walked in the order /dev/term/, /dev/cua/.
TEST_F(DiscoveryTest, HostSerialDirectoriesInOrderWithCounts) {
    struct Case {
        const char* name;
        std::function<void()> build;
        // Written by hand and not derived from the expected names, so an expected list that came
        // out empty by mistake would still be noticed.
        int count;
    };
    const Case cases[] = {
        {"a and b in both",
         [] {
             for (const char* dir : {"/dev/term/", "/dev/cua/"}) {
                 makeDevice(std::string(dir) + "a", 240, 0);
                 makeDevice(std::string(dir) + "b", 240, 1);
             }
         },
         4},
        {"dotted names and any file type",
         [] {
             // Three of the six entries have no dot in their names: a in /dev/term, sub and plain
             // in /dev/cua. The file type plays no part.
             makeDevice("/dev/term/a", 240, 0);
             makeFile("/dev/term/a.bak");
             makeDir("/dev/term/old.d");
             makeDevice("/dev/cua/.hidden", 240, 2);
             makeDir("/dev/cua/sub");  // no dot: listed and counted like any other entry
             makeFile("/dev/cua/plain");
         },
         3},
        {"no /dev/cua/", [] { makeDevice("/dev/term/a", 240, 0); }, 1},
        {"/dev/cua is a file",
         [] {
             makeDevice("/dev/term/a", 240, 0);
             makeFile("/dev/cua");
         },
         1},
        {"neither directory", [] {}, 0},
        {"empty directories",
         [] {
             makeDir("/dev/term");
             makeDir("/dev/cua");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case has to clear what the one before it
        // built.
        reset();
        c.build();
        // Read after the case is built and before discovery runs, so both walk the same directory
        // contents.
        const Names expected =
            concat({filtered(directoryOrder("/dev/term"), withoutDot, "/dev/term/"),
                    filtered(directoryOrder("/dev/cua"), withoutDot, "/dev/cua/")});
        const DiscoveryResult result = discoverSerialPorts(nullptr);
        EXPECT_EQ(result.names, expected);
        EXPECT_EQ(result.count, c.count);
        EXPECT_FALSE(result.mappingLost);
        EXPECT_EQ(discoverSerialPorts(nullptr, withoutLinuxPorts()).names, result.names)
            << "no Linux ports here: the same as without them";
    }
}

TEST_F(DiscoveryTest, SessionSerialListsOwnDevicesThenMappedHostPorts) {
    const std::string sessionDir = std::string(kSessionRoot) + "/dev/term";
    makeDevice("/dev/fixture/usbserial0", 241, 0);
    makeDevice("/dev/fixture/disk0", 242, 0, S_IFBLK);
    makeFile("/dev/fixture/regular");
    makeDir("/dev/fixture/dir");
    ASSERT_EQ(::mkfifo("/dev/fixture/fifo", 0600), 0);
    makeLink("/dev/fixture/usbserial0", sessionDir + "/USB0");
    // S_IFBLK is 0x6000 and S_IFCHR is 0x2000, so a test for the bit 0x2000 accepts both. A fifo
    // (0x1000), a directory (0x4000) and a regular file (0x8000) do not have it.
    makeLink("/dev/fixture/disk0", sessionDir + "/USB1");  // block devices carry bit 0x2000 too
    makeLink("/dev/fixture/usbserial0", sessionDir + "/.dotted");
    makeDevice(sessionDir + "/node0", 241, 1);  // a node, not a link
    makeDir(sessionDir + "/sub");
    makeLink("/dev/fixture/regular", sessionDir + "/file0");
    makeLink("/dev/fixture/dir", sessionDir + "/dirlink");
    makeLink("/dev/fixture/fifo", sessionDir + "/fifo0");
    makeLink("/dev/fixture/missing", sessionDir + "/dangling");
    for (const char* dir : {"/dev/term/", "/dev/cua/"}) {
        makeDevice(std::string(dir) + "a", 240, 0);
        makeDevice(std::string(dir) + "b", 240, 1);
    }
    // Three of the nine entries qualify: links whose target has that mode bit. The node and the
    // subdirectory are not links, the other links lead to the wrong type or nowhere. The dotted
    // name stays, since the rule about dots applies to host entries only.
    const Names sessionNames = filtered(directoryOrder(sessionDir), [](const std::string& n) {
        return n == "USB0" || n == "USB1" || n == ".dotted";
    });
    ASSERT_EQ(sessionNames.size(), 3u);

    // Terminal ids and physical names match ignoring case.
    const std::string map = writeMapFile(
        "desk-7 /DEV/TERM/A COM1\n"
        "OTHER /dev/term/b COM2\n");
    startSession("Desk-7");
    // Shows that the terminal starts without mappings, so whatever is found below comes from this
    // call and its map file.
    ASSERT_FALSE(hasTerminalPortMap("Desk-7"));

    DiscoveryResult result = discoverSerialPorts(map.c_str());
    EXPECT_EQ(result.names, concat({sessionNames, {"COM1"}}));
    // The 4 stands for a and b in each of the two host directories. It equals the number of names,
    // three session devices and COM1, only by coincidence.
    EXPECT_EQ(result.count, 4) << "every dot-free host entry counts, listed or not";
    // Listing a session device also records it in the port map, from its short name to its full
    // path. That is how a listed name can later be turned back into a path.
    EXPECT_EQ(lookupPhysicalPortMapping("DESK-7", "usb0"), sessionDir + "/USB0");
    // Matching ignores case, but the physical name comes back spelled as it was in the map file.
    EXPECT_EQ(lookupPhysicalPortMapping("Desk-7", "COM1"), "/DEV/TERM/A");
    // An entry that was not listed must not be recorded either; this looks it up in the reverse
    // direction, from path to logical name.
    EXPECT_FALSE(lookupLogicalPortMapping("Desk-7", sessionDir + "/node0"));

    // The map stays for later calls; walking the session and reading the file again add
    // nothing new.
    const std::size_t mappings = terminalPortMappings("Desk-7").size();
    result = discoverSerialPorts(nullptr);
    EXPECT_EQ(result.names, concat({sessionNames, {"COM1"}}));
    result = discoverSerialPorts(map.c_str());
    EXPECT_EQ(result.names, concat({sessionNames, {"COM1"}}));
    EXPECT_EQ(terminalPortMappings("Desk-7").size(), mappings);

    // Another terminal sees its own mapping only.
    startSession("other");
    // No map file is passed here. COM2 is known because the earlier read stored the lines of all
    // terminals, not just those of Desk-7.
    result = discoverSerialPorts(nullptr);
    EXPECT_EQ(result.names, concat({sessionNames, {"COM2"}}));
    EXPECT_EQ(result.count, 4);
}

TEST_F(DiscoveryTest, NoTerminalIdMeansNoSessionEvenWithADeviceRoot) {
    makeDevice("/dev/fixture/usbserial0", 241, 0);
    makeLink("/dev/fixture/usbserial0", std::string(kSessionRoot) + "/dev/term/USB0");
    makeDevice("/dev/term/a", 240, 0);
    ::setenv("STANDIN_DEVROOT", kSessionRoot, 1);
    const DiscoveryResult result = discoverSerialPorts(nullptr);
    // The device root alone does not start a session: the host entry appears under its full path
    // and USB0 is neither listed nor mapped.
    EXPECT_EQ(result.names, Names{"/dev/term/a"});
    EXPECT_EQ(result.count, 1);
    EXPECT_TRUE(allTerminalPortMaps().empty());

    // A terminal id without a device root lists no session devices either.
    ::unsetenv("STANDIN_DEVROOT");
    ::setenv("STANDIN_TERMINAL_ID", "T1", 1);
    // With an id the session rules apply, so the host entry needs a logical name. None is mapped,
    // and without a root there are no session devices, which leaves the list empty.
    EXPECT_TRUE(discoverSerialPorts(nullptr).names.empty());
    EXPECT_TRUE(allTerminalPortMaps().empty());
}

TEST_F(DiscoveryTest, HostParallelPorts) {
    struct Case {
        const char* name;
        std::function<void()> build;
        // Kept apart from the count because the two can differ: a port that repeats another's
        // target is counted but not listed.
        Names names;
        int count;
    };
    const auto printer = [](const char* name, unsigned minor) {
        makeDevice(std::string("/dev/fixture/") + name, 243, minor);
    };
    const Case cases[] = {
        {"bpp0 and ecpp0 link to different targets",
         [&] {
             printer("lp0", 0);
             printer("lp1", 1);
             makeLink("/dev/fixture/lp0", "/dev/bpp0");
             makeLink("/dev/fixture/lp1", "/dev/ecpp0");
         },
         {"/dev/bpp0", "/dev/ecpp0"},
         2},
        {"both link to the same target",
         [&] {
             // Both links resolve to lp0. The second is dropped from the names, leaving one, while
             // the count still says 2.
             printer("lp0", 0);
             makeLink("/dev/fixture/lp0", "/dev/bpp0");
             makeLink("/dev/fixture/lp0", "/dev/ecpp0");
         },
         {"/dev/bpp0"},
         2},
        {"two device nodes, no links: two ports",
         [] {
             // Without links there are no targets to compare, so neither node can be taken for a
             // repeat of the other.
             makeDevice("/dev/bpp0", 243, 0);
             makeDevice("/dev/ecpp0", 243, 1);
         },
         {"/dev/bpp0", "/dev/ecpp0"},
         2},
        {"only ecpp0",
         [&] {
             printer("lp1", 1);
             makeLink("/dev/fixture/lp1", "/dev/ecpp0");
         },
         {"/dev/ecpp0"},
         1},
        {"bpp0 dangling: neither listed nor counted",
         [&] {
             makeLink("/dev/fixture/gone", "/dev/bpp0");
             makeDevice("/dev/ecpp0", 243, 1);
         },
         {"/dev/ecpp0"},
         1},
        {"targets that differ only after 128 bytes",
         [] {
             // The two targets share their first 213 characters, 13 of directory and 200 of
             // padding, and differ only in the last one. A comparison of a shortened target would
             // merge the two ports.
             const std::string stem = "/dev/fixture/" + std::string(200, 'p');
             makeDevice(stem + "A", 243, 0);
             makeDevice(stem + "B", 243, 1);
             makeLink(stem + "A", "/dev/bpp0");
             makeLink(stem + "B", "/dev/ecpp0");
         },
         {"/dev/bpp0", "/dev/ecpp0"},
         2},
        {"nothing at all", [] {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.build();
        const DiscoveryResult result = discoverParallelPorts();
        EXPECT_EQ(result.names, c.names);
        EXPECT_EQ(result.count, c.count);
    }
}

TEST_F(DiscoveryTest, PrintersEntriesThatLeadElsewhereAreListed) {
    for (unsigned minor = 0; minor < 4; ++minor)
        makeDevice("/dev/fixture/ecpp/lp" + std::to_string(minor), 243, minor);
    makeFile("/dev/fixture/regular");
    makeDir("/dev/fixture/dir");
    makeLink("/dev/fixture/ecpp/lp0", "/dev/bpp0");
    makeLink("/dev/fixture/ecpp/lp1", "/dev/ecpp0");
    // This target is already reached through /dev/ecpp0, so the entry adds neither a name nor to
    // the count.
    makeLink("/dev/fixture/ecpp/lp1", "/dev/printers/same");  // ecpp0's own target
    makeLink("lp1", "/dev/printers/part");                    // a text inside ecpp0's target
    makeLink("/dev/fixture/ecpp/lp2", "/dev/printers/other");
    makeLink("/dev/fixture/ecpp/lp3", "/dev/printers/.dot");   // only "." and ".." are skipped
    makeLink("/dev/fixture/regular", "/dev/printers/tofile");  // regular files pass the mode test
    makeLink("/dev/fixture/dir", "/dev/printers/todir");
    makeFile("/dev/printers/plain");           // not a link
    makeDevice("/dev/printers/node", 243, 9);  // not a link
    makeLink("/dev/fixture/gone", "/dev/printers/dangling");

    // Three of the nine entries are expected. The filter names them outright, while directoryOrder
    // supplies the order in which they must follow the two fixed ports.
    const Names listed = filtered(
        directoryOrder("/dev/printers"),
        [](const std::string& n) { return n == "other" || n == ".dot" || n == "tofile"; },
        "/dev/printers/");
    const DiscoveryResult result = discoverParallelPorts();
    EXPECT_EQ(result.names, concat({{"/dev/bpp0", "/dev/ecpp0"}, listed}));
    EXPECT_EQ(result.count, 2 + 3);

    // "/dev/printers" missing or not a directory: the count so far.
    fs::remove_all("/dev/printers");
    // With a plain file in place of the directory the walk adds nothing, and only bpp0 and ecpp0
    // remain.
    makeFile("/dev/printers");
    EXPECT_EQ(discoverParallelPorts().count, 2);
}

TEST_F(DiscoveryTest, SessionParallelListsOwnPrintersThenMappedHostPorts) {
    makeDevice("/dev/fixture/usblp0", 244, 0);
    makeDevice("/dev/fixture/usblp1", 244, 1);
    makeFile("/dev/fixture/regular");
    const std::string root = kSessionRoot;
    // The session has two printer directories, singular and plural. Both are walked, the singular
    // one first, which fixes LP_A before LP_B.
    makeLink("/dev/fixture/usblp0", root + "/dev/printer/LP_A");
    makeLink("/dev/fixture/usblp1", root + "/dev/printers/LP_B");
    makeLink("/dev/fixture/regular", root + "/dev/printers/notadevice");
    makeDevice("/dev/bpp0", 243, 0);  // host ports exist but are not examined in a session
    makeDevice("/dev/ecpp0", 243, 1);
    makeLink("/dev/fixture/usblp0", "/dev/printers/host");
    startSession("T9");

    DiscoveryResult result = discoverParallelPorts();
    EXPECT_EQ(result.names, (Names{"LP_A", "LP_B"}));
    // Outside a session names and count grow together more closely; here the count covers mapped
    // host ports only, so two listed session printers still give 0.
    EXPECT_EQ(result.count, 0) << "no mapping for either host port";

    // Parallel discovery takes no map file, so the mapping is entered directly. The different case
    // of id and path shows that both are matched without regard to it.
    addTerminalPortMapping("t9", "/DEV/BPP0", "LPT1");
    result = discoverParallelPorts();
    EXPECT_EQ(result.names, (Names{"LP_A", "LP_B", "LPT1"}));
    EXPECT_EQ(result.count, 1);

    addTerminalPortMapping("T9", "/dev/ecpp0", "LPT2");
    result = discoverParallelPorts();
    // The session's own printers come first, then the mapped host ports in their fixed order, bpp0
    // before ecpp0.
    EXPECT_EQ(result.names, (Names{"LP_A", "LP_B", "LPT1", "LPT2"}));
    EXPECT_EQ(result.count, 2);
    // Session printers are recorded with the directory they were found in, here the plural one.
    EXPECT_EQ(lookupPhysicalPortMapping("T9", "LP_B"), root + "/dev/printers/LP_B");
}

TEST_F(DiscoveryTest, LinuxPortsFollowTheFixedNames) {
    struct Tty {
        const char* name;
        bool device;       // has a "device" link
        const char* type;  // serial-core type attribute, or null
        const char* dev;   // "major:minor"
        int nodeMinor;     // minor of the node made in the dev dir; -1 for none
    };
    // Five of the nine rows should be found. ttyS1 fails on its type 0, tty0 on the missing device
    // link, ttyACM0 on the missing node, and ttyUSB1 because its node has minor 89 while sysfs
    // says 81. A null type, as for ttyUSB0, means that the attribute file is absent, which does
    // not rule a port out.
    const Tty ttys[] = {
        {"ttyS0", true, "4", "4:64", 64},         {"ttyS1", true, "0", "4:65", 65},
        {"ttyS2", true, "4", "4:66", 66},         {"ttyS10", true, "4", "4:74", 74},
        {"tty0", false, nullptr, "4:0", 0},       {"ttyACM0", true, nullptr, "4:90", -1},
        {"ttyUSB0", true, nullptr, "4:80", 80},   {"ttyUSB1", true, nullptr, "4:81", 89},
        {"usb!ttyQ0", true, nullptr, "4:82", 82},
    };
    const std::string sys = "/opt/sys/class";
    for (const Tty& t : ttys) {
        const std::string entry = sys + "/tty/" + t.name;
        makeFile(entry + "/dev", std::string(t.dev) + "\n");
        // The target is never created, so the link dangles. ttyS0 is still expected, which means
        // that the presence of the link is what counts.
        if (t.device) makeLink("../../../devices/fake", entry + "/device");
        if (t.type != nullptr) makeFile(entry + "/type", std::string(t.type) + "\n");
        std::string node = t.name;
        // sysfs writes a slash in a device name as '!', so usb!ttyQ0 has its node at usb/ttyQ0
        // below the device directory.
        std::replace(node.begin(), node.end(), '!', '/');
        if (t.nodeMinor >= 0)
            makeDevice("/opt/xdev/" + node, 4, static_cast<unsigned>(t.nodeMinor));
    }
    for (const auto& [dir, name, dev] : {std::tuple{"printer", "lp0", "6:0"},
                                         {"printer", "lp1", "6:1"},
                                         {"usbmisc", "lp2", "180:2"},
                                         {"usbmisc", "hiddev0", "180:96"}}) {
        makeFile(sys + "/" + dir + "/" + name + "/dev", std::string(dev) + "\n");
    }
    // lp1 gets no node on purpose and must therefore not be listed, although sysfs has an entry
    // for it.
    makeDevice("/opt/xdev/lp0", 6, 0);
    makeDevice("/opt/xdev/usb/lp2", 180, 2);
    // hiddev0 has a matching node in both places where a printer's could be, so only its name can
    // keep it out of the results.
    makeDevice("/opt/xdev/hiddev0", 180, 96);
    makeDevice("/opt/xdev/usb/hiddev0", 180, 96);

    DiscoveryOptions options;
    options.linuxPorts = {sys + "/tty", sys + "/printer", sys + "/usbmisc", "/opt/xdev"};

    Names serial;
    for (const LinuxPort& port : findLinuxSerialPorts(options.linuxPorts))
        serial.push_back(port.path);
    // Numbers are ordered by value: ttyS10 follows ttyS2, where a plain comparison of the strings
    // would put it first.
    EXPECT_EQ(serial, (Names{"/opt/xdev/ttyS0", "/opt/xdev/ttyS2", "/opt/xdev/ttyS10",
                             "/opt/xdev/ttyUSB0", "/opt/xdev/usb/ttyQ0"}));

    // A fixed name that reaches the same device is not listed twice.
    makeLink("/opt/xdev/ttyS2", "/dev/term/a");
    DiscoveryResult result = discoverSerialPorts(nullptr, options);
    EXPECT_EQ(result.names, (Names{"/dev/term/a", "/opt/xdev/ttyS0", "/opt/xdev/ttyS10",
                                   "/opt/xdev/ttyUSB0", "/opt/xdev/usb/ttyQ0"}));
    EXPECT_EQ(result.count, 5);

    // The same rule for printers: lp0 is already reached as /dev/bpp0, so only usb/lp2 is added.
    makeLink("/opt/xdev/lp0", "/dev/bpp0");
    result = discoverParallelPorts(options);
    EXPECT_EQ(result.names, (Names{"/dev/bpp0", "/opt/xdev/usb/lp2"}));
    EXPECT_EQ(result.count, 2);

    // In a session they appear under their logical names like the fixed ones.
    startSession("T1");
    addTerminalPortMapping("T1", "/opt/xdev/ttyUSB0", "COM9");
    addTerminalPortMapping("T1", "/opt/xdev/usb/lp2", "LPT9");
    result = discoverSerialPorts(nullptr, options);
    EXPECT_EQ(result.names, Names{"COM9"});
    // The four ports without a logical name are missing from the names but still counted. For
    // parallel ports the count below covers mapped ports only.
    EXPECT_EQ(result.count, 5);
    result = discoverParallelPorts(options);
    EXPECT_EQ(result.names, Names{"LPT9"});
    EXPECT_EQ(result.count, 1);

    // The real sysfs here has ports, but the private /dev has no nodes for them.
    EXPECT_TRUE(findLinuxSerialPorts(LinuxPortSources{}).empty());
    EXPECT_TRUE(findLinuxParallelPorts(LinuxPortSources{}).empty());
}

// The host directories may hold anything; the name listing keeps listing every dot-free entry,
// while only the entries that open a character device are described as serial ports. Inside a
// session the same holds for the logical names: what the map leads to decides.
TEST_F(DiscoveryTest, OnlyCharacterDevicesAreDescribed) {
    // One directory entry: make receives the path to create, and described says whether the entry
    // should be reported as a serial port and not merely listed.
    struct Entry {
        const char* path;
        std::function<void(const std::string&)> make;
        bool described;
    };
    makeDevice("/dev/fixture/tty0", 240, 7);
    makeDevice("/dev/fixture/disk0", 242, 0, S_IFBLK);
    makeFile("/dev/fixture/regular");
    ASSERT_EQ(::mkfifo("/dev/fixture/fifo", 0600), 0);
    // Returns a maker for links to the given target, so that links fit the same table as nodes,
    // files and directories.
    const auto link = [](const char* target) {
        return [target](const std::string& path) { makeLink(target, path); };
    };
    const Entry entries[] = {
        {"/dev/term/a", [](const std::string& p) { makeDevice(p, 240, 0); }, true},
        {"/dev/term/tolink", link("/dev/fixture/tty0"), true},
        {"/dev/term/self", link("."), false},
        {"/dev/term/up", link("../term"), false},
        {"/dev/term/plain", [](const std::string& p) { makeFile(p); }, false},
        {"/dev/term/sub", [](const std::string& p) { makeDir(p); }, false},
        {"/dev/cua/tofile", link("/dev/fixture/regular"), false},
        {"/dev/cua/todisk", link("/dev/fixture/disk0"), false},
        {"/dev/cua/disk", [](const std::string& p) { makeDevice(p, 242, 1, S_IFBLK); }, false},
        {"/dev/cua/tofifo", link("/dev/fixture/fifo"), false},
        {"/dev/cua/dangling", link("/dev/fixture/missing"), false},
        {"/dev/cua/b", [](const std::string& p) { makeDevice(p, 240, 1); }, true},
    };
    for (const Entry& e : entries) e.make(e.path);

    const Names listed = concat({filtered(directoryOrder("/dev/term"), withoutDot, "/dev/term/"),
                                 filtered(directoryOrder("/dev/cua"), withoutDot, "/dev/cua/")});
    const DiscoveryResult result = discoverSerialPorts(nullptr, withoutLinuxPorts());
    EXPECT_EQ(result.names, listed) << "the listing is unchanged: every dot-free entry";
    // All twelve entries count. The dots in targets such as "../term" do not matter, because the
    // rule looks at the entry's own name.
    EXPECT_EQ(result.count, static_cast<int>(std::size(entries)));
    // Filtering the listing keeps its order, so this also checks that descriptions come in the
    // order of the names.
    const Names expected = filtered(listed, [&](const std::string& name) {
        return std::any_of(std::begin(entries), std::end(entries),
                           [&](const Entry& e) { return e.described && e.path == name; });
    });
    Names described;
    for (const PortDescription& d : describeSerialPorts(nullptr, withoutLinuxPorts()))
        described.push_back(d.device);
    EXPECT_EQ(described, expected);

    // A session: its own links to a character and a block device, and logical names of host
    // entries, one of them a regular file.
    const std::string sessionDir = std::string(kSessionRoot) + "/dev/term";
    makeLink("/dev/fixture/tty0", sessionDir + "/USB0");
    makeLink("/dev/fixture/disk0", sessionDir + "/USB1");
    const std::string map = writeMapFile("T1 /dev/term/a COM1 /dev/term/plain COM2\n");
    startSession("T1");
    // The four names are USB0, USB1, COM1 and COM2, which shows that the two missing from the
    // descriptions below were listed.
    ASSERT_EQ(discoverSerialPorts(map.c_str()).names.size(), 4u);
    described.clear();
    for (const PortDescription& d : describeSerialPorts(map.c_str(), withoutLinuxPorts()))
        described.push_back(d.device);
    // USB1 leads to a block device, which the listing accepts but a description does not. COM2
    // leads to a regular file.
    EXPECT_EQ(described, (Names{"USB0", "COM1"}));
}

TEST_F(DiscoveryTest, NamesThatAreNotUtf8AreSkipped) {
    makeDevice("/dev/fixture/dev0", 240, 0);
    // The bytes c3 a9 are a complete two-byte character. Of the bad names, ff never occurs in
    // UTF-8, c3 before a parenthesis lacks its continuation byte, and 80 is a continuation byte
    // without a lead.
    makeDevice("/dev/term/ok\xc3\xa9", 240, 1);
    makeDevice("/dev/term/bad\xff", 240, 2);
    makeDevice("/dev/cua/bad\xc3(", 240, 3);
    makeLink("/dev/fixture/dev0", "/dev/printers/bad\x80");
    makeLink("/dev/fixture/dev0", "/dev/printers/ok");
    EXPECT_EQ(discoverSerialPorts(nullptr).names, Names{"/dev/term/ok\xc3\xa9"});
    // A skipped name is left out of the count as well.
    EXPECT_EQ(discoverSerialPorts(nullptr).count, 1);
    EXPECT_EQ(discoverParallelPorts().names, Names{"/dev/printers/ok"});

    makeLink("/dev/fixture/dev0", std::string(kSessionRoot) + "/dev/term/U\xfe");
    makeLink("/dev/fixture/dev0", std::string(kSessionRoot) + "/dev/term/U1");
    startSession("T1");
    EXPECT_EQ(discoverSerialPorts(nullptr).names, Names{"U1"});
    // The refused session device gets no mapping either; the single one is for U1.
    EXPECT_EQ(terminalPortMappings("T1").size(), 1u);
}

// Names of any length are kept whole, never cut; a session device whose path the open path
// could not translate back to (1024 bytes or more) is left out.
TEST_F(DiscoveryTest, LongNamesAreKeptWholeOrLeftOut) {
    // File systems commonly limit one name to 255 bytes, so 250 is close to the longest entry that
    // can be made.
    const std::string longEntry(250, 'e');
    makeDevice("/dev/term/" + longEntry, 240, 0);
    EXPECT_EQ(discoverSerialPorts(nullptr).names, Names{"/dev/term/" + longEntry});

    std::string root = "/opt/deep";
    // One name cannot be long enough, so the length is spread over four directories. The root
    // comes to 9 + 4 * 241 = 973 bytes, and "/dev/term/" brings dir to 983.
    for (int i = 0; i < 4; ++i) root += "/" + std::string(240, static_cast<char>('a' + i));
    const std::string dir = root + "/dev/term/";
    // Fills the path up to exactly 1023 bytes with 40 characters; the next name has 41 and reaches
    // 1024, the first length that is refused.
    const std::string fits(1023 - dir.size(), 'F');
    const std::string tooLong(1024 - dir.size(), 'X');
    makeDevice("/dev/fixture/dev0", 241, 0);
    makeLink("/dev/fixture/dev0", dir + fits);
    makeLink("/dev/fixture/dev0", dir + tooLong);

    const std::string terminalId(200, 'T');
    // A logical name is not a file name, so it may be longer than any directory entry.
    const std::string logical(300, 'L');
    const std::string map = writeMapFile(terminalId + " /dev/term/" + longEntry + " " + logical);
    startSession(terminalId, root);
    const DiscoveryResult result = discoverSerialPorts(map.c_str());
    EXPECT_EQ(result.names, (Names{fits, logical}));
    EXPECT_EQ(lookupPhysicalPortMapping(terminalId, fits), dir + fits);
    // The device that was left out is not in the map either, so no lookup can return a path that
    // is too long.
    EXPECT_FALSE(lookupPhysicalPortMapping(terminalId, tooLong));
}

TEST_F(DiscoveryTest, AllocationFailureLeavesThatDeviceUnlisted) {
    makeDevice("/dev/fixture/dev0", 241, 0);
    for (const char* name : {"USB0", "USB1", "USB2"})
        makeLink("/dev/fixture/dev0", std::string(kSessionRoot) + "/dev/term/" + name);
    startSession("T1");
    DiscoveryOptions options;
    // Takes the place of the step that records a session device. It fails for USB1 alone and
    // passes the others to the real map, so the walk has to survive a failure in its middle.
    options.addMapping = [](const PortMapEntry& entry) {
        if (entry.logical == "USB1") throw std::bad_alloc();
        addTerminalPortMapping(entry.terminalId, entry.physical, entry.logical);
    };
    const DiscoveryResult result = discoverSerialPorts(nullptr, options);
    // The loss is reported through this flag and not by an exception, and the remaining devices
    // are still listed.
    EXPECT_TRUE(result.mappingLost);
    EXPECT_EQ(result.names, filtered(directoryOrder(std::string(kSessionRoot) + "/dev/term"),
                                     [](const std::string& n) { return n != "USB1"; }));
}

// Directories and files this user may not read contribute nothing. Root reads anything, so
// the walk runs in a child that has dropped to nobody.
TEST_F(DiscoveryTest, UnreadableDirectoriesAndFilesAreSkipped) {
    makeDevice("/dev/term/a", 240, 0);
    makeDevice("/dev/cua/a", 240, 0);
    makeDevice("/dev/fixture/lp0", 243, 0);
    makeLink("/dev/fixture/lp0", "/dev/bpp0");
    makeLink("/dev/fixture/lp0", "/dev/printers/p");
    makeLink("/dev/fixture/lp0", "/dev/printers/q");
    const std::string map = writeMapFile("T1 /dev/term/a COM1\n");
    // Mode 0 removes all permissions. The directories and the map file still exist, so this
    // differs from the cases where they are missing.
    for (const char* path : {"/dev/cua", "/dev/printers", map.c_str()})
        ASSERT_EQ(::chmod(path, 0), 0);

    // Giving up root cannot be undone, and the parent still needs it to clean up, so only a child
    // does so.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit code 3 separates a failed drop from wrong results, which give 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const DiscoveryResult serial = discoverSerialPorts(map.c_str());
        const DiscoveryResult parallel = discoverParallelPorts();
        // Test failures recorded in the child would not reach the parent, so the checks are folded
        // into one exit code. What remains is what nobody can read: one entry of /dev/term and
        // /dev/bpp0, with no mapping from the map file.
        const bool ok = serial.names == Names{"/dev/term/a"} && serial.count == 1 &&
                        parallel.names == Names{"/dev/bpp0"} && parallel.count == 1 &&
                        allTerminalPortMaps().empty();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit; a child killed by a signal is
    // reported here instead.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Entries and whole directories come and go while the walks run: every result stays well
// formed and nothing faults.
TEST_F(DiscoveryTest, DirectoriesChangingDuringTheWalk) {
    makeDevice("/dev/fixture/lp0", 243, 0);
    makeDevice("/dev/term/a", 240, 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            // Errors are expected while directories appear and vanish, and an exception that left
            // the thread function would end the whole process.
            std::error_code ec;
            fs::create_directories("/dev/cua", ec);
            fs::create_directories("/dev/printers", ec);
            for (int i = 0; i < 40; ++i) {
                const std::string n = std::to_string(i);
                ::mknod(("/dev/cua/p" + n).c_str(), S_IFCHR | 0600, ::makedev(240, 0));
                ::symlink("/dev/fixture/lp0", ("/dev/printers/p" + n).c_str());
            }
            fs::remove_all("/dev/cua", ec);
            fs::remove_all("/dev/printers", ec);
        }
    });
    for (int round = 0; round < 300; ++round) {
        const DiscoveryResult serial = discoverSerialPorts(nullptr);
        // /dev/term/a is never touched by the other thread, so it must be there and come first in
        // each round, whatever happens to /dev/cua.
        ASSERT_GE(serial.count, 1);
        // Outside a session and without repeated targets each counted serial port is also listed,
        // so the two numbers have to agree even when the walk meets a changing directory.
        ASSERT_EQ(static_cast<std::size_t>(serial.count), serial.names.size());
        EXPECT_EQ(serial.names.front(), "/dev/term/a");
        for (const auto& name : serial.names)
            ASSERT_TRUE(name == "/dev/term/a" || name.rfind("/dev/cua/p", 0) == 0) << name;
        const DiscoveryResult parallel = discoverParallelPorts();
        ASSERT_EQ(static_cast<std::size_t>(parallel.count), parallel.names.size());
        // Neither /dev/bpp0 nor /dev/ecpp0 exists here, so each name has to come from
        // /dev/printers.
        for (const auto& name : parallel.names) ASSERT_EQ(name.rfind("/dev/printers/p", 0), 0u);
    }
    // The thread uses stop by reference and keeps creating entries, so it must be finished before
    // the test returns and TearDown removes the directories.
    stop = true;
    churn.join();
}

// Enumerations and open-path lookups on several threads share the port map safely.
TEST_F(DiscoveryTest, ConcurrentEnumerationsAndLookups) {
    makeDevice("/dev/fixture/dev0", 241, 0);
    for (const char* name : {"USB0", "USB1"})
        makeLink("/dev/fixture/dev0", std::string(kSessionRoot) + "/dev/term/" + name);
    makeDevice("/dev/term/a", 240, 0);
    makeDevice("/dev/bpp0", 243, 0);
    const std::string map = writeMapFile("T1 /dev/term/a COM1 /dev/bpp0 LPT1\n");
    startSession("T1");
    const Names sessionNames = directoryOrder(std::string(kSessionRoot) + "/dev/term");
    // This first call also loads the map before any thread starts. The parallel threads pass no
    // map file and rely on LPT1 being there already.
    ASSERT_EQ(discoverSerialPorts(map.c_str()).names, concat({sessionNames, {"COM1"}}));

    // The threads only count their failures, and the test checks the sum once after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied, since the loop variable changes while the thread runs. The
        // rest is captured by reference and outlives the threads because they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Even threads list serial ports and read the map file again each time; odd ones
                // list parallel ports. Reading and writing of the shared map thus overlap.
                if (t % 2 == 0) {
                    const DiscoveryResult serial = discoverSerialPorts(map.c_str());
                    if (serial.names != concat({sessionNames, {"COM1"}}) || serial.count != 1)
                        ++failures;
                } else {
                    const DiscoveryResult parallel = discoverParallelPorts();
                    if (parallel.names.back() != "LPT1" || parallel.count != 1) ++failures;
                }
                // Each thread also makes the lookup of the open path, which must find the full
                // path of USB1 at any moment while the others record mappings.
                if (translatePortName("USB1") != std::string(kSessionRoot) + "/dev/term/USB1")
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
