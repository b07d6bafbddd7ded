// SPDX-License-Identifier: Apache-2.0
// The fault-injection switch of the sweep test: fails (or delays) the Nth call of one kind that
// the library makes, with a chosen errno. The library's system calls reach it through the
// linker's --wrap in the sweep binary only, and its allocations through the binary's own
// operator new, so nothing of it exists in the library or in any other build.
//
// Only calls made inside a LibraryScope count: the test's own fixture I/O and allocations
// (pty peers, gtest) pass untouched.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace halcyon::fault {

enum class Call { Open, Read, Write, Poll, Ioctl, Eventfd, Alloc };

const char* callName(Call call);

// A call site: a kind of call, and for ioctl the request (termios calls count as their ioctl).
struct Site {
    Call call = Call::Open;
    unsigned long request = 0;
    bool operator==(const Site&) const = default;
};

std::string siteName(const Site& site);

struct Plan {
    Site site;
    int nth = 1;    // the first matching call is 1
    int error = 0;  // errno to fail with; 0 with a delay: the call is only delayed
    std::chrono::milliseconds delay{0};
};

// Starts counting library calls afresh; with a plan, the planned call fails or is delayed.
void arm();
void arm(const Plan& plan);
// Stops counting and failing.
void disarm();
// Whether the planned call was reached.
bool fired();

struct SiteCount {
    Site site;
    int calls = 0;
};
// Library calls per site since arm(), in the order the sites were first reached.
std::vector<SiteCount> counts();

// Marks the calling thread as running library code while it lives.
class LibraryScope {
public:
    LibraryScope();
    ~LibraryScope();
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

// Called by the wrappers: the errno the call must fail with, or 0 to go on.
int check(Call call, unsigned long request = 0);

}  // namespace halcyon::fault
