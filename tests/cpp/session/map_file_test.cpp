// SPDX-License-Identifier: Apache-2.0
// The port-map file parser and the port map dump, over real files.
#include "session/map_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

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

TEST_F(PortMapFile, ReadingTwiceAppendsTwiceAndLookupsKeepTheFirst) {
    TempDir dir;
    const std::string file = dir.write("map", "t1 /dev/term/a COM1 /dev/term/a COM9\n");
    ASSERT_TRUE(parseMapPropFile(file.c_str()));
    ASSERT_TRUE(parseMapPropFile(file.c_str()));
    EXPECT_EQ(terminalPortMappings("T1").size(), 4u);
    EXPECT_EQ(lookupLogicalPortMapping("T1", "/DEV/TERM/A"), "COM1");
    EXPECT_EQ(lookupPhysicalPortMapping("t1", "com9"), "/dev/term/a");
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
