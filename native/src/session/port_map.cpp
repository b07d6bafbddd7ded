// SPDX-License-Identifier: Apache-2.0
#include "session/port_map.h"

#include <strings.h>

#include <list>
#include <mutex>

#include "session/session.h"

namespace halcyon {
namespace {

struct TerminalPortMap {
    std::string terminalId;
    std::vector<PortMapping> mappings;
};

std::mutex mapLock;
// Terminal records in the order they were created. std::list keeps references stable.
std::list<TerminalPortMap> portMappingList;

bool sameName(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Callers hold mapLock.
TerminalPortMap* findTerminalPortMap(const std::string& terminalId) {
    for (auto& record : portMappingList) {
        if (sameName(record.terminalId, terminalId)) return &record;
    }
    return nullptr;
}

TerminalPortMap& allocTerminalPortMap(const std::string& terminalId) {
    portMappingList.push_back(TerminalPortMap{terminalId, {}});
    return portMappingList.back();
}

}  // namespace

void addTerminalPortMapping(const std::string& terminalId, const std::string& physical,
                            const std::string& logical) {
    std::lock_guard guard(mapLock);
    TerminalPortMap* record = findTerminalPortMap(terminalId);
    if (record == nullptr) record = &allocTerminalPortMap(terminalId);
    PortMapping entry{physical, logical};
    record->mappings.push_back(std::move(entry));
}

std::optional<std::string> lookupLogicalPortMapping(const std::string& terminalId,
                                                    const std::string& physical) {
    std::lock_guard guard(mapLock);
    const TerminalPortMap* record = findTerminalPortMap(terminalId);
    if (record == nullptr) return std::nullopt;
    for (const auto& entry : record->mappings) {
        if (sameName(entry.physical, physical)) return entry.logical;
    }
    return std::nullopt;
}

std::optional<std::string> lookupPhysicalPortMapping(const std::string& terminalId,
                                                     const std::string& logical) {
    std::lock_guard guard(mapLock);
    const TerminalPortMap* record = findTerminalPortMap(terminalId);
    if (record == nullptr) return std::nullopt;
    for (const auto& entry : record->mappings) {
        if (sameName(entry.logical, logical)) return entry.physical;
    }
    return std::nullopt;
}

bool hasTerminalPortMap(const std::string& terminalId) {
    std::lock_guard guard(mapLock);
    return findTerminalPortMap(terminalId) != nullptr;
}

std::vector<PortMapping> terminalPortMappings(const std::string& terminalId) {
    std::lock_guard guard(mapLock);
    const TerminalPortMap* record = findTerminalPortMap(terminalId);
    return record == nullptr ? std::vector<PortMapping>{} : record->mappings;
}

std::vector<std::pair<std::string, std::vector<PortMapping>>> allTerminalPortMaps() {
    std::lock_guard guard(mapLock);
    std::vector<std::pair<std::string, std::vector<PortMapping>>> out;
    for (const auto& record : portMappingList) out.emplace_back(record.terminalId, record.mappings);
    return out;
}

std::string translatePortName(const std::string& name, std::size_t maxPath) {
    const auto terminalId = getSessionTerminalID();
    if (!terminalId) return name;
    auto physical = lookupPhysicalPortMapping(*terminalId, name);
    if (physical && physical->size() < maxPath) return *physical;
    return name;
}

void clearPortMapForTesting() {
    std::lock_guard guard(mapLock);
    portMappingList.clear();
}

}  // namespace halcyon
