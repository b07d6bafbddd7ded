// SPDX-License-Identifier: Apache-2.0
#include "session/map_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>

#include "session/port_map.h"

namespace halcyon {
namespace {

constexpr std::string_view kTerminalDelimiters = " \t\n";
constexpr std::string_view kPhysicalDelimiters = " \t\n,";
constexpr std::string_view kLogicalDelimiters = " \t\n";

bool isTrimmedSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits a line into tokens the way strtok does: each call has its own delimiter set, skips
// leading delimiters, and consumes the one delimiter that ends the token.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    std::optional<std::string_view> next(std::string_view delimiters) {
        const std::size_t start = text_.find_first_not_of(delimiters, pos_);
        if (start == std::string_view::npos) {
            pos_ = text_.size();
            return std::nullopt;
        }
        std::size_t end = text_.find_first_of(delimiters, start);
        if (end == std::string_view::npos) end = text_.size();
        pos_ = end < text_.size() ? end + 1 : end;
        return text_.substr(start, end - start);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

void trimStringEnd(char* line) noexcept {
    std::size_t length = std::strlen(line);
    while (length > 0 && isTrimmedSpace(line[length - 1])) line[--length] = '\0';
}

void trimStringEnd(std::string& line) {
    std::size_t length = line.size();
    while (length > 0 && isTrimmedSpace(line[length - 1])) --length;
    line.resize(length);
}

std::vector<PortMapEntry> parseMapLine(std::string_view line) {
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && isTrimmedSpace(line.back())) line.remove_suffix(1);
    std::vector<PortMapEntry> entries;
    if (line.empty() || line.front() == '#') return entries;

    Tokenizer tokens(line);
    const auto terminalId = tokens.next(kTerminalDelimiters);
    if (!terminalId) return entries;
    for (;;) {
        const auto physical = tokens.next(kPhysicalDelimiters);
        if (!physical) break;
        const auto logical = tokens.next(kLogicalDelimiters);
        if (!logical) break;
        entries.push_back(
            PortMapEntry{std::string(*terminalId), std::string(*physical), std::string(*logical)});
    }
    return entries;
}

bool parseMapStream(std::istream& in, const MapEntrySink& sink) {
    bool allAdded = true;
    std::string line;
    while (std::getline(in, line)) {
        for (const PortMapEntry& entry : parseMapLine(line)) {
            try {
                sink(entry);
            } catch (const std::bad_alloc&) {
                allAdded = false;  // this pair is lost; the others may still fit
            }
        }
    }
    return allAdded;
}

bool parseMapPropFile(const char* path, const MapEntrySink& sink) {
    if (path == nullptr || *path == '\0') return true;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return true;
    return parseMapStream(in, sink);
}

bool parseMapPropFile(const char* path) {
    return parseMapPropFile(path, [](const PortMapEntry& entry) {
        addTerminalPortMapping(entry.terminalId, entry.physical, entry.logical);
    });
}

std::string formatPortMapDump() {
    std::string out = "\nPortMapping:  [ DUMP OF INTERNAL PORTMAPPING STRUCTURES ]\n\n";
    for (const auto& [terminalId, mappings] : allTerminalPortMaps()) {
        out += "Velyx ID " + terminalId + ": \n\n";
        for (const PortMapping& mapping : mappings) {
            out += "    Phy: \"" + mapping.physical + "\"\n";
            out += "    Log: \"" + mapping.logical + "\"\n\n";
        }
        out += "\n";
    }
    return out;
}

void outputMapPropFile() {
    const std::string dump = formatPortMapDump();
    std::fwrite(dump.data(), 1, dump.size(), stderr);
    std::fflush(stderr);
}

}  // namespace halcyon
