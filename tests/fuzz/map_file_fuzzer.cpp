// SPDX-License-Identifier: Apache-2.0
// Fuzzes the port-map file parser: any bytes, read as a file of lines, must parse without
// fault, and every entry must be made of well-formed tokens of a single line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "session/map_file.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void checkToken(std::string_view token, std::string_view delimiters) {
    require(!token.empty());
    require(token.find_first_of(delimiters) == std::string_view::npos);
    require(token.find('\0') == std::string_view::npos);
}

void checkEntry(const halcyon::PortMapEntry& entry) {
    checkToken(entry.terminalId, " \t\n");
    checkToken(entry.physical, " \t\n,");
    checkToken(entry.logical, " \t\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    std::size_t entries = 0;
    halcyon::parseMapStream(in, [&](const halcyon::PortMapEntry& entry) {
        checkEntry(entry);
        ++entries;
    });
    // Every pair takes at least four bytes ("a b c" for the first, " b c" after).
    require(entries <= size / 2 + 1);

    // The whole input as one line, and the in-place trim on a C string.
    for (const auto& entry : halcyon::parseMapLine(text)) checkEntry(entry);
    std::string line = text.substr(0, text.find('\0'));
    const std::size_t before = line.size();
    halcyon::trimStringEnd(line.data());
    require(std::char_traits<char>::length(line.c_str()) <= before);
    return 0;
}
