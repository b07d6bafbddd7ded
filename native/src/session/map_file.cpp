// SPDX-License-Identifier: Apache-2.0
#include "session/map_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "os/os.h"
#include "os/unique_fd.h"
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

namespace {

// Adds the entries of one line; false when one of them was lost for lack of memory.
bool addLineEntries(std::string_view line, const MapEntrySink& sink) {
    std::vector<PortMapEntry> entries;
    try {
        entries = parseMapLine(line);
    } catch (const std::bad_alloc&) {
        return false;  // the line's entries are lost
    }
    bool allAdded = true;
    for (const PortMapEntry& entry : entries) {
        try {
            sink(entry);
        } catch (const std::bad_alloc&) {
            allAdded = false;  // this pair is lost; the others may still fit
        }
    }
    return allAdded;
}

// Reads at most kMaxMapFileBytes of the file into `text`. False for a read error.
bool readBounded(int fd, std::string& text) {
    constexpr std::size_t kChunk = 64 * 1024;
    while (text.size() < kMaxMapFileBytes) {
        const std::size_t want = std::min(kChunk, kMaxMapFileBytes - text.size());
        const std::size_t at = text.size();
        text.resize(at + want);
        const ssize_t got = os::read(fd, text.data() + at, want);
        if (got < 0 && errno == EINTR) {
            text.resize(at);
            continue;
        }
        text.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0) return false;
        if (got == 0) break;
    }
    return true;
}

}  // namespace

bool parseMapStream(std::istream& in, const MapEntrySink& sink) {
    bool allAdded = true;
    std::string line;
    while (std::getline(in, line)) {
        if (!addLineEntries(line, sink)) allAdded = false;
    }
    return allAdded;
}

bool parseMapPropFile(const char* path, const MapEntrySink& sink) {
    if (path == nullptr || *path == '\0') return true;
    // Non-blocking, so that a FIFO or a device cannot hold the open; only a regular file is
    // read, so that /dev/zero or a FIFO cannot grow the text or block the reading.
    int opened;
    do {
        opened = os::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
    if (!fd) return true;
    struct stat st {};
    if (!os::fstatFd(fd.get(), st) || !S_ISREG(st.st_mode)) return true;

    std::string text;
    try {
        text.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1,
                              kMaxMapFileBytes));
        // A read error ends the reading like the end of the file.
        readBounded(fd.get(), text);
    } catch (const std::bad_alloc&) {
        return false;  // the file could not be held: nothing of it is taken as read
    }
    // A line cut by the size limit is incomplete: it adds nothing.
    std::string_view rest(text);
    if (text.size() == kMaxMapFileBytes) {
        const std::size_t lastNewline = rest.rfind('\n');
        rest = lastNewline == std::string_view::npos ? std::string_view{}
                                                     : rest.substr(0, lastNewline + 1);
    }
    bool allAdded = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!addLineEntries(line, sink)) allAdded = false;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return allAdded;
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
