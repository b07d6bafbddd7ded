// SPDX-License-Identifier: Apache-2.0
// Conversions between the host's byte strings (treated as UTF-8) and Java's UTF-16 strings.
// Java's "modified UTF-8" is never used: it differs for NUL and for characters outside the BMP,
// and the VM aborts on input that is not valid modified UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyon {

bool isValidUtf8(std::string_view bytes);

// Decodes standard UTF-8; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view bytes);

// Encodes UTF-16 as standard UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace halcyon
