// SPDX-License-Identifier: Apache-2.0
#include "common/diagnostics.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace halcyon::diagnostics {
namespace {

// Formats diagnostic lines and hands each to the installed sink, or prints it when none is set.
// The printf-style calls go through vprint, while printErrno builds its own string; both paths end
// in emit, which reads this shared pointer. Being atomic, it can be replaced by setSink while
// other threads are emitting.
std::atomic<Sink> currentSink{nullptr};

void emit(Stream stream, Kind kind, const char* text, std::size_t length) {
    // Loaded once, so a concurrent reset to nullptr cannot fall between the test and the call.
    Sink sink = currentSink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(stream, kind, text, length);
    } else {
        printDefault(stream, text, length);
    }
}

void vprint(Stream stream, Kind kind, const char* format, std::va_list args) {
    char small[256];
    std::va_list again;
    // The first vsnprintf uses up args; the second pass for long lines needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    // n leaves out the terminating NUL: 255 characters fit, 256 go to the heap. A negative n emits
    // nothing.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        emit(stream, kind, small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::vector<char> large(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        emit(stream, kind, large.data(), static_cast<std::size_t>(n));
    }
    va_end(again);
}

}  // namespace

void printDefault(Stream stream, const char* text, std::size_t length) {
    std::FILE* file = stream == Stream::out ? stdout : stderr;
    std::fwrite(text, 1, length, file);
    std::fflush(file);
}

void setSink(Sink sink) {
    currentSink.store(sink, std::memory_order_release);
}

void printOut(Kind kind, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vprint(Stream::out, kind, format, args);
    va_end(args);
}

void printErr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vprint(Stream::err, Kind::error, format, args);
    va_end(args);
}

void printErrno(const char* prefix) {
    // Saved before the string work and output below can change it.
    const int error = errno;
    std::string line;
    if (prefix != nullptr && *prefix != '\0') {
        line = prefix;
        line += ": ";
    }
    line += std::strerror(error);
    line += '\n';
    emit(Stream::err, Kind::error, line.data(), line.size());
    errno = error;
}

}  // namespace halcyon::diagnostics
