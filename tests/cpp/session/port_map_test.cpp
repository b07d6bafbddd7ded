// SPDX-License-Identifier: Apache-2.0
// The terminal port map, without a session.
#include "session/port_map.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace halcyon;

// Exercises the map from terminal ids to pairs of physical and logical port names by adding pairs
// and looking them up in both directions. The map is reached through free functions and outlives a
// single test, so the fixture empties it before and after each one; the exact sizes asserted below
// depend on that.
class PortMapTest : public ::testing::Test {
protected:
    void SetUp() override { clearPortMapForTesting(); }
    void TearDown() override { clearPortMapForTesting(); }
};

TEST_F(PortMapTest, EmptyMapMisses) {
    EXPECT_FALSE(lookupPhysicalPortMapping("T1", "COM1"));
    EXPECT_FALSE(lookupLogicalPortMapping("T1", "/dev/term/a"));
    EXPECT_FALSE(hasTerminalPortMap("T1"));
}

TEST_F(PortMapTest, TerminalIdsAndNamesMatchIgnoringCase) {
    addTerminalPortMapping("Term-A", "/dev/term/a", "COM1");
    EXPECT_EQ(lookupPhysicalPortMapping("TERM-a", "com1").value_or(""), "/dev/term/a");
    EXPECT_EQ(lookupLogicalPortMapping("term-A", "/DEV/TERM/A").value_or(""), "COM1");
    addTerminalPortMapping("TERM-A", "/dev/term/b", "COM2");
    EXPECT_EQ(allTerminalPortMaps().size(), 1u) << "one record per terminal, whatever the case";
    EXPECT_FALSE(lookupPhysicalPortMapping("Term-B", "COM1")) << "other terminals do not see it";
}

TEST_F(PortMapTest, EarliestEntryWinsAndEntriesKeepTheirOrder) {
    addTerminalPortMapping("T", "/dev/term/a", "COM1");
    addTerminalPortMapping("T", "/dev/term/a", "COM7");
    addTerminalPortMapping("T", "/dev/term/b", "COM1");
    addTerminalPortMapping("T", "/dev/term/a", "COM7");
    addTerminalPortMapping("T", "/DEV/TERM/A", "COM7");
    // COM1 stands in entries 0 and 2, and /dev/term/a in entries 0 and 1, so each lookup has
    // several candidates and entry 0 must answer.
    EXPECT_EQ(lookupLogicalPortMapping("T", "/dev/term/a").value_or(""), "COM1");
    EXPECT_EQ(lookupPhysicalPortMapping("T", "COM1").value_or(""), "/dev/term/a");
    EXPECT_EQ(lookupPhysicalPortMapping("T", "COM7").value_or(""), "/dev/term/a");
    // The same pair again adds nothing; a pair that differs in case is kept as given.
    auto entries = terminalPortMappings("T");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].physical, "/dev/term/b");
    EXPECT_EQ(entries[3].physical, "/DEV/TERM/A");
}

// The pair exists under T, but translatePortName takes no terminal id, so without a session
// nothing selects T's entries.
TEST_F(PortMapTest, OutsideASessionNamesOpenUnchanged) {
    addTerminalPortMapping("T", "/dev/term/a", "COM1");
    EXPECT_EQ(translatePortName("COM1"), "COM1");
}

TEST_F(PortMapTest, ConcurrentAppendsAndLookupsAreSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // All four threads use the same seven ids, so they compete to create a record as
                // well as to append to it.
                const std::string id = "T" + std::to_string(i % 7);
                addTerminalPortMapping(id, "/dev/p" + std::to_string(t), "L" + std::to_string(i));
                // The result is ignored because many lookups miss: i = 8 seeks L4 under T1, though
                // L4 is added under T4.
                lookupPhysicalPortMapping(id, "L" + std::to_string(i / 2));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::size_t total = 0;
    for (const auto& [id, entries] : allTerminalPortMaps()) total += entries.size();
    // Each pair of thread and i is distinct, so no add counts as a duplicate and 4 * 500 must all
    // remain.
    EXPECT_EQ(total, 2000u);
    EXPECT_EQ(allTerminalPortMaps().size(), 7u);
}
