// SPDX-License-Identifier: Apache-2.0
// The port-map file: per thin-client terminal, which host device appears under which logical
// port name. One line per terminal: the terminal id, then pairs of physical and logical names.
// Lines are read whole, whatever their length; lines that do not fit the syntax add nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace halcyon {

struct PortMapEntry {
    std::string terminalId;
    std::string physical;
    std::string logical;

    bool operator==(const PortMapEntry&) const = default;
};

// Cuts trailing white space (space, tab, newline, vertical tab, form feed, carriage return)
// off the line in place. Bytes of 0x80 and above are never white space.
void trimStringEnd(char* line) noexcept;
void trimStringEnd(std::string& line);

// The entries one line adds, in order. The line ends at its first NUL byte, like a C string.
// A line whose first character is '#' is a comment; a "#" anywhere else is an ordinary
// character. The terminal id and logical names end at blank, tab or newline; a physical name
// also ends at a comma. A physical name without a logical name after it is dropped.
std::vector<PortMapEntry> parseMapLine(std::string_view line);

// Receives each entry the file adds; addTerminalPortMapping in normal use.
using MapEntrySink = std::function<void(const PortMapEntry&)>;

// Parses every line of the stream into the sink (the tests and the fuzzer use it; the library
// reads files with parseMapPropFile). A read error ends the reading like the end of
// the stream. When the sink throws std::bad_alloc for an entry, that entry is lost, parsing goes
// on with the next one, and the result is false; otherwise true.
bool parseMapStream(std::istream& in, const MapEntrySink& sink);

// The most of a map file that is read: far above any real map (100,000 terminals with a few
// ports each take about 5 MiB). A line that the limit cuts adds nothing; the rest is not read.
inline constexpr std::size_t kMaxMapFileBytes = 64u * 1024 * 1024;

// Reads the map file at `path` into the terminal port map (or the given sink). A null or empty
// path, a file that cannot be opened, and anything but a regular file (a FIFO, a device) are
// ignored; the open never blocks. False when the file could not be held or an entry could not
// be added for lack of memory.
bool parseMapPropFile(const char* path);
bool parseMapPropFile(const char* path, const MapEntrySink& sink);

// The dump of the whole terminal port map that outputMapPropFile prints.
std::string formatPortMapDump();

// Prints the dump of the terminal port map to standard error.
void outputMapPropFile();

}  // namespace halcyon
