// SPDX-License-Identifier: Apache-2.0
// The one way out for the library's diagnostic lines. Each line keeps its exact text and the
// stream it is printed on by default (standard output or standard error); the host may take
// the lines instead (the Java API hands them to a logger), so they stay off an application's
// own output.
#pragma once

#include <cstddef>

namespace halcyon::diagnostics {

// Where a line goes when no sink is set.
enum class Stream { out, err };
// What a line is about: the port's life (open, close, loop exit) or an error.
enum class Kind { lifecycle, error };

// Receives every line, `text` being what the default prints (its newline included). May be
// called from any thread that runs library code, also with library locks held: it must not
// call back into the library.
using Sink = void (*)(Stream stream, Kind kind, const char* text, std::size_t length);

// What the default does: prints the line on its stream and flushes it.
void printDefault(Stream stream, const char* text, std::size_t length);

// Sets the sink; nullptr restores the default (print on the line's stream and flush).
void setSink(Sink sink);

// A printf-style line whose default is standard output.
void printOut(Kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A printf-style error line whose default is standard error.
void printErr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As perror(prefix): "prefix: <strerror(errno)>" and a newline, on standard error, as an error.
void printErrno(const char* prefix);

}  // namespace halcyon::diagnostics
