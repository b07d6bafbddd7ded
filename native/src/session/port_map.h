// SPDX-License-Identifier: Apache-2.0
// The terminal port map: per thin-client terminal, which physical device stands behind which
// logical port name. Filled by discovery, read by discovery and by the open paths. Safe for
// concurrent use; entries are only ever appended (a pair the terminal already has is not added
// again), and every lookup takes the earliest match.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halcyon {

struct PortMapping {
    std::string physical;
    std::string logical;
};

// Appends one mapping for the terminal (ids compare ignoring case), creating the terminal's
// record first when it has none. Throws std::bad_alloc when memory runs out; a terminal record
// created by the same call then stays, without entries.
void addTerminalPortMapping(const std::string& terminalId, const std::string& physical,
                            const std::string& logical);

// The logical name of the first entry whose physical name matches ignoring case.
std::optional<std::string> lookupLogicalPortMapping(const std::string& terminalId,
                                                    const std::string& physical);

// The physical name of the first entry whose logical name matches ignoring case.
std::optional<std::string> lookupPhysicalPortMapping(const std::string& terminalId,
                                                     const std::string& logical);

// Whether the terminal has a record (with or without entries). Used by the tests only.
bool hasTerminalPortMap(const std::string& terminalId);

// A copy of the terminal's entries in the order they were added. Used by the tests and the
// discovery benchmark only.
std::vector<PortMapping> terminalPortMappings(const std::string& terminalId);

// A copy of every terminal id and its entries, in the order terminals were added.
std::vector<std::pair<std::string, std::vector<PortMapping>>> allTerminalPortMaps();

// The path an open of `name` must use: inside a session, the mapped physical device when the
// map has one, else the name itself. A mapped path of `maxPath` bytes or more (it would not
// fit the open path's buffer with its terminator) counts as no mapping.
std::string translatePortName(const std::string& name, std::size_t maxPath = 1024);

// Empties the map. For tests only.
void clearPortMapForTesting();

}  // namespace halcyon
