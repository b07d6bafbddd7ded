// SPDX-License-Identifier: Apache-2.0
// Thin-client session identity. The session library is loaded from a fixed path on first use
// and kept for the life of the process; while it cannot be loaded, every call tries again.
#pragma once

#include <optional>
#include <string>

namespace halcyon {

inline constexpr const char* kSessionLibraryPath = "/opt/CRVDvx/lib/libvxsession.so";

// The loaded session library's handle, or null when it is not installed or fails to load.
void* getSessionLibraryHandle();

// The terminal id of this process's session; nullopt outside a session. There is no fallback.
std::optional<std::string> getSessionTerminalID();

// The session's device root. Without the session library it is the value of VXDEVROOT (which
// may be empty); with the library loaded only the library answers.
std::optional<std::string> getSessionDevRoot();

}  // namespace halcyon

// Environment fallbacks, exported with the C calling convention of the session library's
// entry points: on success (0) a malloc'ed string the caller frees is stored through `out`.
extern "C" {
int vx_getDevRoot_compatability(char** out);
int vx_getTerminalId_compatability(char** out);
}
