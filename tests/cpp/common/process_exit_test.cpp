// SPDX-License-Identifier: Apache-2.0
// A process that exits while other threads are inside the library: exit() runs static
// destructors, and the process-wide state (the port map and its lock, the handle tables) must
// still be there for the threads that use it until the process is gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "serial/port_info.h"
#include "session/port_map.h"

using namespace halcyon;

namespace {

[[noreturn]] void exitWhileThreadsUseTheLibrary() {
    std::atomic<int> started{0};
    for (int t = 0; t < 4; ++t) {
        std::thread([t, &started] {
            started.fetch_add(1);
            for (long i = 0;; ++i) {
                const std::string id = "T" + std::to_string(i % 50);
                addTerminalPortMapping(id, "/dev/p" + std::to_string(t),
                                       "L" + std::to_string(i % 97));
                lookupPhysicalPortMapping(id, "L" + std::to_string(i % 13));
                allTerminalPortMaps();
                allports().find(static_cast<int>(i % 7) + 1);
                allports().handles();
            }
        }).detach();
    }
    while (started.load() < 4) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::exit(0);
}

}  // namespace

TEST(ProcessExit, ThreadsInsideTheLibraryFindItsStateIntactWhileTheProcessExits) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);
            exitWhileThreadsUseTheLibrary();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
