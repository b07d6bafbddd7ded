// SPDX-License-Identifier: Apache-2.0
// The port-map file parser and the port map dump, over real files.
#include "session/map_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "os/unique_fd.h"
#include "session/port_map.h"

using namespace halcyon;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Entries = std::vector<PortMapEntry>;

PortMapEntry entry(const char* terminal, const char* physical, const char* logical) {
    return PortMapEntry{terminal, physical, logical};
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mapfile-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = (path_ / name).string();
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

Entries parseFile(const std::string& path) {
    Entries out;
    parseMapPropFile(path.c_str(), [&](const PortMapEntry& e) { out.push_back(e); });
    return out;
}

}  // namespace

TEST(TrimStringEnd, CutsTrailingWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"T a b\r\n", "T a b"},
        {"  lead", "  lead"},
        {"mid dle \t", "mid dle"},
        {"x\xa0", "x\xa0"},  // bytes of 0x80 and above are not white space
        {"x\x85\r", "x\x85"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        trimStringEnd(s);
        EXPECT_EQ(s, c.out);
        std::vector<char> buffer(c.in.begin(), c.in.end());
        buffer.push_back('\0');
        trimStringEnd(buffer.data());
        EXPECT_STREQ(buffer.data(), c.out.c_str());
    }
}

TEST(ParseMapLine, TokensPairsCommasAndComments) {
    struct Case {
        const char* line;
        Entries expected;
    };
    const Case cases[] = {
        {"T /dev/term/a A1 /dev/term/b B1",
         {entry("T", "/dev/term/a", "A1"), entry("T", "/dev/term/b", "B1")}},
        {"T /dev/term/a,A1 /dev/term/b,B1",
         {entry("T", "/dev/term/a", "A1"), entry("T", "/dev/term/b", "B1")}},
        {"T /dev/term/a A1, /dev/term/b B1",
         {entry("T", "/dev/term/a", "A1,"), entry("T", "/dev/term/b", "B1")}},
        {"T /dev/term/a , A1", {entry("T", "/dev/term/a", ",")}},
        {"T /dev/term/a", {}},
        {"T", {}},
        {"# T /dev/term/a A1", {}},
        {"#T /dev/term/a A1", {}},
        {" # T /dev/term/a A1", {entry("#", "T", "/dev/term/a")}},
        {"T, /dev/term/a A1", {entry("T,", "/dev/term/a", "A1")}},
        {"T\t/dev/term/a\tA1\r\n", {entry("T", "/dev/term/a", "A1")}},
        {"  \t T  /dev/cua/a   A1  \t", {entry("T", "/dev/cua/a", "A1")}},
        {"T a#b c#d", {entry("T", "a#b", "c#d")}},
        {"T a,,b", {entry("T", "a", ",b")}},
        {"T a\rb c", {entry("T", "a\rb", "c")}},  // only trailing CR is white space
        {"", {}},
        {" \t \t", {}},
        {"\r", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseMapLine(c.line), c.expected);
    }
}

TEST(ParseMapLine, EndsAtFirstNulAndKeepsHighBytes) {
    using namespace std::string_literals;
    EXPECT_EQ(parseMapLine("T /dev/a A\0 /dev/b B"s), Entries{entry("T", "/dev/a", "A")});
    EXPECT_THAT(parseMapLine("\0T /dev/a A"s), IsEmpty());
    EXPECT_EQ(parseMapLine("T\xc3\xa9 /dev/\xff A\x80"),
              Entries{entry("T\xc3\xa9", "/dev/\xff", "A\x80")});
}

TEST(ParseMapFile, CrLfGivesTheSameEntriesAsLf) {
    TempDir dir;
    const std::string lines[] = {"# ports of the front desk", "", "DESK1 /dev/term/a COM1", "  \t",
                                 "desk2 /dev/cua/b,COM2 /dev/term/c COM3"};
    std::string lf, crlf;
    for (const auto& line : lines) {
        lf += line + "\n";
        crlf += line + "\r\n";
    }
    const Entries expected{entry("DESK1", "/dev/term/a", "COM1"),
                           entry("desk2", "/dev/cua/b", "COM2"),
                           entry("desk2", "/dev/term/c", "COM3")};
    EXPECT_EQ(parseFile(dir.write("lf", lf)), expected);
    EXPECT_EQ(parseFile(dir.write("crlf", crlf)), expected);
    // No newline after the last line.
    EXPECT_EQ(parseFile(dir.write("noeol", lf.substr(0, lf.size() - 1))), expected);
}

// A long line is one line: its tail never becomes a terminal id of its own.
TEST(ParseMapFile, LongLinesAreReadWhole) {
    TempDir dir;
    const std::string longLogical(300, 'L');
    std::string line = "T /dev/term/a " + longLogical;
    Entries expected{entry("T", "/dev/term/a", longLogical.c_str())};
    // A line of about 200 kB with many pairs.
    for (int i = 0; i < 10000; ++i) {
        const std::string physical = "/dev/term/p" + std::to_string(i);
        const std::string logical = "P" + std::to_string(i);
        line += " " + physical + "," + logical;
        expected.push_back(entry("T", physical.c_str(), logical.c_str()));
    }
    const Entries got = parseFile(dir.write("long", "X /dev/cua/x X1\n" + line + "\r\n"));
    ASSERT_EQ(got.size(), expected.size() + 1);
    EXPECT_EQ(got.front(), entry("X", "/dev/cua/x", "X1"));
    EXPECT_EQ(Entries(got.begin() + 1, got.end()), expected);
    for (const auto& e : got) EXPECT_TRUE(e.terminalId == "T" || e.terminalId == "X");
}

TEST(ParseMapFile, BadLinesAddNothingAndDoNotDisturbGoodOnes) {
    TempDir dir;
    std::string content = "GOOD /dev/term/a A\n";
    content += std::string(100000, ' ') + "\n";          // long blank line
    content += std::string(70000, 'x') + "\n";           // long lone token
    content += "#" + std::string(5000, '#') + " a b\n";  // long comment
    content += std::string(3, '\0') + "NUL /dev/x X\n";  // starts with NUL bytes
    content += "\xff\xfe\x80 \x01\x02\n";                // binary, one unpaired name
    content += std::string(4096, ',') + "\n";            // commas only: one token
    content += "GOOD /dev/term/b B\n";
    EXPECT_EQ(parseFile(dir.write("bad", content)),
              (Entries{entry("GOOD", "/dev/term/a", "A"), entry("GOOD", "/dev/term/b", "B")}));
}

TEST(ParseMapFile, MissingEmptyOrUnreadableFilesAreIgnored) {
    TempDir dir;
    EXPECT_THAT(parseFile(dir.path() + "/missing"), IsEmpty());
    EXPECT_THAT(parseFile(dir.write("empty", "")), IsEmpty());
    EXPECT_THAT(parseFile(dir.path()), IsEmpty()) << "a directory reads as nothing";
    EXPECT_THAT(parseFile(""), IsEmpty());
    Entries none;
    EXPECT_TRUE(parseMapPropFile(nullptr, [&](const PortMapEntry& e) { none.push_back(e); }));
    EXPECT_THAT(none, IsEmpty());

    // A file this user may not read. Root reads anything, so a child drops to nobody first.
    const std::string locked = dir.write("locked", "T /dev/term/a A\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(parseFile(locked).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs `body` in a child process that a 10 s alarm ends (and, outside AddressSanitizer, a
// 4 GiB address-space limit, so that a reading without bound cannot take the machine's
// memory); its exit code, or -signal.
template <typename Body>
int runInChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const struct rlimit cap { rlim_t{4} << 30, rlim_t{4} << 30 };
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// What is not a regular file is ignored at once: a FIFO without a writer cannot block the
// open or the reading, a device without end (/dev/zero) cannot grow the text, a directory
// gives nothing.
TEST(ParseMapFile, FifosDevicesAndDirectoriesAreIgnoredAtOnce) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(runInChild([&] {
                      Entries got;
                      const bool ok = parseMapPropFile(
                          path.c_str(), [&](const PortMapEntry& e) { got.push_back(e); });
                      return ok && got.empty() ? 0 : 1;
                  }),
                  0);
    }
}

// A huge file is read only up to the documented limit: what lies beyond adds nothing, and
// the memory taken stays near the limit (a sparse 3 GB file once took 4.2 GB).
TEST(ParseMapFile, ReadingStopsAtTheSizeLimit) {
    TempDir dir;
    const std::string file = dir.write("huge", "T1 /dev/term/a COM1\n");
    {
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const std::string far = "\nT2 /dev/term/b COM2\n";
        ASSERT_EQ(::pwrite(fd.get(), far.data(), far.size(), off_t{3} << 30),
                  static_cast<ssize_t>(far.size()));
    }
    EXPECT_EQ(
        runInChild([&] {
            Entries got;
            if (!parseMapPropFile(file.c_str(), [&](const PortMapEntry& e) { got.push_back(e); }))
                return 1;
            if (got != Entries{entry("T1", "/dev/term/a", "COM1")}) return 2;
            struct rusage usage {};
            ::getrusage(RUSAGE_SELF, &usage);
            return usage.ru_maxrss < 512 * 1024 ? 0 : 3;  // KiB
        }),
        0);
}

// Memory that runs out while the file is read is reported, never taken for the end of the
// file (which would drop the rest of the map in silence).
TEST(ParseMapFile, AllocationFailureWhileReadingIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer (its shadow memory)";
#else
    TempDir dir;
    const std::string file = dir.write(
        "map", "T1 /dev/term/a COM1\nT2 " + std::string(48 << 20, 'x') + " COM2\nT3 /d COM3\n");
    EXPECT_EQ(runInChild([&] {
                  std::ifstream statm("/proc/self/statm");
                  std::size_t pages = 0;
                  statm >> pages;
                  const rlim_t used = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
                  const struct rlimit limit { used + (16 << 20), used + (16 << 20) };
                  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
                  return parseMapPropFile(file.c_str(), [](const PortMapEntry&) {}) ? 1 : 0;
              }),
              0);
#endif
}

TEST(ParseMapFile, AllocationFailureLosesOnlyThatEntry) {
    Entries added;
    int calls = 0;
    std::istringstream in("T a A b B\nU c C\n");
    const bool complete = parseMapStream(in, [&](const PortMapEntry& e) {
        if (++calls == 2) throw std::bad_alloc();
        added.push_back(e);
    });
    EXPECT_FALSE(complete);
    EXPECT_EQ(added, (Entries{entry("T", "a", "A"), entry("U", "c", "C")}));
}

class PortMapFile : public ::testing::Test {
protected:
    void SetUp() override { clearPortMapForTesting(); }
    void TearDown() override { clearPortMapForTesting(); }
};

// Every discovery reads the file again: the map must stay as the first reading left it.
TEST_F(PortMapFile, ReadingTheSameFileAgainLeavesTheMapAsItWas) {
    TempDir dir;
    const std::string file =
        dir.write("map", "t1 /dev/term/a COM1 /dev/term/a COM9\nT2 /dev/term/b COM2\n");
    ASSERT_TRUE(parseMapPropFile(file.c_str()));
    const auto first = formatPortMapDump();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(parseMapPropFile(file.c_str()));
    EXPECT_EQ(formatPortMapDump(), first);
    EXPECT_EQ(terminalPortMappings("T1").size(), 2u);
    EXPECT_EQ(lookupLogicalPortMapping("T1", "/DEV/TERM/A"), "COM1");
    EXPECT_EQ(lookupPhysicalPortMapping("t1", "com9"), "/dev/term/a");
}

// The parse is linear in the number of terminals: before the index by terminal id, 100,000
// terminals took minutes. The bound only catches that; the figure is in discovery_bench.
TEST_F(PortMapFile, HundredThousandTerminalsParseWellWithinBound) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        text += "TERM" + std::to_string(i) + " /dev/term/" + std::to_string(i) + " COM1\n";
    }
    const std::string file = dir.write("map", text);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(parseMapPropFile(file.c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(allTerminalPortMaps().size(), 100000u);
    EXPECT_EQ(lookupPhysicalPortMapping("term99999", "com1"), "/dev/term/99999");
}

TEST_F(PortMapFile, DumpFormat) {
    EXPECT_EQ(formatPortMapDump(),
              "\nPortMapping:  [ DUMP OF INTERNAL PORTMAPPING STRUCTURES ]\n\n");
    std::istringstream in("T1 /dev/term/a COM1 /dev/cua/b COM2\nT2 /dev/bpp0 LPT1\nt1 /x X\n");
    parseMapStream(in, [](const PortMapEntry& e) {
        addTerminalPortMapping(e.terminalId, e.physical, e.logical);
    });
    const std::string expected =
        "\nPortMapping:  [ DUMP OF INTERNAL PORTMAPPING STRUCTURES ]\n\n"
        "Velyx ID T1: \n\n"
        "    Phy: \"/dev/term/a\"\n    Log: \"COM1\"\n\n"
        "    Phy: \"/dev/cua/b\"\n    Log: \"COM2\"\n\n"
        "    Phy: \"/x\"\n    Log: \"X\"\n\n"
        "\n"
        "Velyx ID T2: \n\n"
        "    Phy: \"/dev/bpp0\"\n    Log: \"LPT1\"\n\n"
        "\n";
    EXPECT_EQ(formatPortMapDump(), expected);
    ::testing::internal::CaptureStderr();
    outputMapPropFile();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}
