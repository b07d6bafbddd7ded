// SPDX-License-Identifier: Apache-2.0
// The library is built with hidden visibility; only JNI entry points and the session
// fallbacks are exported.
#pragma once

#define HALCYON_EXPORT __attribute__((visibility("default")))
