// SPDX-License-Identifier: Apache-2.0
#include "common/version.h"

#ifndef HALCYON_VERSION
#error "HALCYON_VERSION must be defined by the build"
#endif

namespace halcyon {

// Returns the version text that the build supplies through the HALCYON_VERSION macro.
const char* libraryVersion() {
    return HALCYON_VERSION;
}

}  // namespace halcyon
