// SPDX-License-Identifier: Apache-2.0
#include "session/port_map.h"

#include <strings.h>

#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/never_destroyed.h"
#include "session/session.h"

namespace halcyon {
namespace {

// Terminal ids and names compare ignoring ASCII case, as strcasecmp does in the C locale.
std::string foldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool sameName(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

struct TerminalPortMap {
    std::string terminalId;
    std::vector<PortMapping> mappings;
    // Every (physical, logical) pair already present, byte for byte: the same pair added again
    // (the same map file read once more, the same session device found again) changes nothing.
    std::unordered_set<std::string> pairs;
};

std::string pairKey(const std::string& physical, const std::string& logical) {
    std::string key;
    key.reserve(physical.size() + 1 + logical.size());
    key.append(physical).push_back('\0');
    key.append(logical);
    return key;
}

struct PortMapState {
    std::mutex lock;
    // Terminal records in the order they were created. std::list keeps references stable.
    std::list<TerminalPortMap> terminals;
    // The records by case-folded terminal id, so that a lookup costs the same for any number of
    // terminals.
    std::unordered_map<std::string, TerminalPortMap*> byId;
};

// Never destroyed: a discovery or open still running on another thread while the process
// exits must not find the map and its lock gone.
PortMapState& mapState() {
    static NeverDestroyed<PortMapState> state;
    return state.get();
}

// Callers hold the lock.
TerminalPortMap* findTerminalPortMap(PortMapState& state, const std::string& terminalId) {
    auto it = state.byId.find(foldCase(terminalId));
    return it == state.byId.end() ? nullptr : it->second;
}

TerminalPortMap& allocTerminalPortMap(PortMapState& state, const std::string& terminalId) {
    std::string key = foldCase(terminalId);
    state.terminals.push_back(TerminalPortMap{terminalId, {}, {}});
    try {
        state.byId.emplace(std::move(key), &state.terminals.back());
    } catch (...) {
        state.terminals.pop_back();
        throw;
    }
    return state.terminals.back();
}

}  // namespace

void addTerminalPortMapping(const std::string& terminalId, const std::string& physical,
                            const std::string& logical) {
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    TerminalPortMap* record = findTerminalPortMap(state, terminalId);
    if (record == nullptr) record = &allocTerminalPortMap(state, terminalId);
    auto [at, added] = record->pairs.insert(pairKey(physical, logical));
    if (!added) return;
    try {
        record->mappings.push_back(PortMapping{physical, logical});
    } catch (...) {
        record->pairs.erase(at);
        throw;
    }
}

std::optional<std::string> lookupLogicalPortMapping(const std::string& terminalId,
                                                    const std::string& physical) {
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    const TerminalPortMap* record = findTerminalPortMap(state, terminalId);
    if (record == nullptr) return std::nullopt;
    for (const auto& entry : record->mappings) {
        if (sameName(entry.physical, physical)) return entry.logical;
    }
    return std::nullopt;
}

std::optional<std::string> lookupPhysicalPortMapping(const std::string& terminalId,
                                                     const std::string& logical) {
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    const TerminalPortMap* record = findTerminalPortMap(state, terminalId);
    if (record == nullptr) return std::nullopt;
    for (const auto& entry : record->mappings) {
        if (sameName(entry.logical, logical)) return entry.physical;
    }
    return std::nullopt;
}

bool hasTerminalPortMap(const std::string& terminalId) {
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    return findTerminalPortMap(state, terminalId) != nullptr;
}

std::vector<PortMapping> terminalPortMappings(const std::string& terminalId) {
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    const TerminalPortMap* record = findTerminalPortMap(state, terminalId);
    return record == nullptr ? std::vector<PortMapping>{} : record->mappings;
}

std::vector<std::pair<std::string, std::vector<PortMapping>>> allTerminalPortMaps() {
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    std::vector<std::pair<std::string, std::vector<PortMapping>>> out;
    for (const auto& record : state.terminals) out.emplace_back(record.terminalId, record.mappings);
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
    PortMapState& state = mapState();
    std::lock_guard guard(state.lock);
    state.byId.clear();
    state.terminals.clear();
}

}  // namespace halcyon
