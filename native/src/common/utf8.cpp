// SPDX-License-Identifier: Apache-2.0
#include "common/utf8.h"

#include <cstdint>

namespace halcyon {
namespace {

// Decodes one code point starting at bytes[i]; returns false on a malformed sequence.
bool decodeOne(std::string_view bytes, std::size_t& i, char32_t& out) {
    // Callers must ensure i < bytes.size(), as this read is unchecked.
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    int extra;
    char32_t cp;
    // Smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and is refused
    // as overlong.
    char32_t min;
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    // The bytes left, lead included, must exceed extra: a three-byte lead with two bytes left
    // fails here, before the loop could read past the end.
    if (bytes.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    // Moves only on success; a failed decode leaves both i and out unchanged.
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

}  // namespace

// Decodes and discards each code point up to the first malformed one; empty input is valid.
bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    char32_t cp;
    while (i < bytes.size()) {
        if (!decodeOne(bytes, i, cp)) return false;
    }
    return true;
}

std::optional<std::u16string> utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    // Enough for any input: up to three bytes yield one unit, and four bytes yield two.
    out.reserve(bytes.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < bytes.size()) {
        if (!decodeOne(bytes, i, cp)) return std::nullopt;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose top ten bits 0x3D give D83D and low ten bits 0x200 give
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Only a starting size, since one unit can take three bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra ++i skips the low
            // half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Only the lone surrogate is replaced; the unit after it is still encoded on its own.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // U+1F600 becomes F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace halcyon
