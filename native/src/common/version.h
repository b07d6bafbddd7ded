// SPDX-License-Identifier: Apache-2.0
// The library's own version, the project version it was built from, so the Java side can tell
// a library that does not belong to its jar.
#pragma once

namespace halcyon {

// The version string, for example "0.1.0".
const char* libraryVersion();

}  // namespace halcyon
