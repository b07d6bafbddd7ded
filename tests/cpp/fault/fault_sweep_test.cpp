// SPDX-License-Identifier: Apache-2.0
// The fault-injection sweep: runs the main scenarios once to learn the call sites they reach,
// then, for each site, fails its first and last call once with each errno that call can
// report (and delays it once), each time in a child process: no crash, no hang, no descriptor
// or handle left behind, and the next open works (a child that has not ended in 10 s hangs).
// Prints the table of sites and outcomes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "discovery/discovery.h"
#include "fault/fault_switch.h"
#include "os/termios2_linux.h"
#include "parallel/parallel_port.h"
#include "pty_pair.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"
#include "serial/wait_token.h"
#include "session/port_map.h"

using namespace halcyon;
using fault::Call;
using fault::LibraryScope;
using halcyon::testing::countOpenFds;
using halcyon::testing::PtyPair;

namespace {

// Adds up the bytes handed over and drops their content; the scenarios compare only totals.
class CountSink final : public ReadSink {
public:
    void store(const std::uint8_t*, int count, int) override { stored += count; }
    int stored = 0;
};

// Stands in for the Java port object. raiseWriteError does nothing, so a failed write shows in the
// scenario only by writeParallel's result or an exception.
class QuietPortObject final : public ParallelPortObject {
public:
    void setDeviceType(int type) override { deviceType = type; }
    int getDeviceType() override { return deviceType; }
    void raiseWriteError() override {}
    int deviceType = 0;
};

// What one run of a scenario ended with: "ok" or the typed error the API gave.
using Outcome = std::string;

// Opens the pty's slave as a serial port, sends 64 bytes each way while the receive loop runs on
// another thread, then closes the port and waits for the loop. The LibraryScope blocks enclose the
// library's calls and leave the pty helper's own reads and writes outside.
Outcome serialScenario() {
    PtyPair pty;
    const std::string path = pty.slavePath();
    int handle;
    {
        LibraryScope scope;
        try {
            handle = openSerialPort(path);
        } catch (const PortResourceError& e) {
            return e.what();
        }
    }
    // A negative handle is a negated errno, except -1, which gets a text of its own; through
    // strerror it would read as EPERM.
    if (handle <= 0) return handle == -1 ? "open: -1" : std::strerror(-handle);
    PortRef port = allports().find(handle);
    Outcome outcome = "ok";
    {
        LibraryScope scope;
        os::LineTermios settings;
        // Applies the settings just read, so the line stays as it was. If the read fails, the
        // apply is skipped.
        if (!os::readLineTermios(port->fd.get(), settings) ||
            !os::applyLineTermiosFlush(port->fd.get(), settings)) {
            outcome = "settings failed";
        }
    }
    // The loop needs its own scope: the ones in this function end while it is still running.
    auto loop = std::async(std::launch::async, [handle] {
        LibraryScope scope;
        return runReceiveLoopForHandle(handle);
    });
    pty.writeAll(std::string(64, 'r'));
    const std::string data(64, 'w');
    {
        LibraryScope scope;
        CountSink sink;
        const ReadOutcome got = readFromRing(*port, sink, 64, 500, 64);
        // Only the first failure is kept as the outcome, but the write still follows a short read,
        // so a fault planned for a later call can still be met.
        if (got.total != 64 && outcome == "ok") outcome = "short read";
        const auto written =
            transmit::writeAll(port->fd.get(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               data.size(), port->closeWakeup.fd());
        if (written.error != 0 && outcome == "ok") {
            outcome = std::string("write: ") + std::strerror(written.error);
        }
    }
    // A short read says nothing about the other direction, so the peer still takes up the 64
    // written bytes. After a write error they may never all arrive, and waiting for them is
    // pointless.
    if (outcome == "ok" || outcome == "short read") pty.readExactly(64, 500);
    // The scenario's own reference goes before the close, so it cannot keep the port alive past
    // it.
    port.reset();
    {
        LibraryScope scope;
        closeSerialPort(handle);
    }
    // Closing the port must end the loop. The future comes from std::async, so its destructor
    // waits for the thread: if the loop never ends, this return does not complete and the parent's
    // 10 s limit reports HANG.
    if (loop.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "HANG (loop)";
    return outcome;
}

// The port contract's calls: a receive up to a stop byte and a write, both with a wait token;
// then the peer hangs up, the device is released and the rest of the input read to the end.
Outcome contractScenario() {
    PtyPair pty;
    int handle;
    {
        LibraryScope scope;
        try {
            handle = openSerialPort(pty.slavePath());
        } catch (const PortResourceError& e) {
            return e.what();
        }
    }
    if (handle <= 0) return handle == -1 ? "open: -1" : std::strerror(-handle);
    PortRef port = allports().find(handle);
    auto loop = std::async(std::launch::async, [handle] {
        LibraryScope scope;
        return runReceiveLoopForHandle(handle);
    });
    pty.writeAll(std::string("line\nrest"));
    Outcome outcome = "ok";
    const std::string data(64, 'w');
    {
        LibraryScope scope;
        WaitToken token;
        // A token that could not be made is replaced by a null pointer here and by descriptor -1
        // in the write, so the rest of the scenario runs without one, while the outcome keeps the
        // token's error.
        WaitToken* const waiter = token.valid() ? &token : nullptr;
        if (waiter == nullptr) outcome = std::string("token: ") + std::strerror(token.error());
        CountSink sink;
        {
            const TokenWait waiting(waiter, port);
            // The peer sent "line\nrest", 9 bytes. The stop byte ends this receive after the first
            // 5, which leaves the 4 of "rest" for the reads after the hang-up.
            const ReceiveOutcome line = receiveFromRing(*port, sink, {64, 64, '\n', 500, waiter});
            if (line.why != ReceiveEnd::StopByte && outcome == "ok") outcome = "no stop byte";
        }
        const auto written = transmit::writeAll(
            port->fd.get(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
            port->closeWakeup.fd(), std::nullopt, waiter != nullptr ? waiter->fd() : -1);
        if (written.error != 0 && outcome == "ok") {
            outcome = std::string("write: ") + std::strerror(written.error);
        }
    }
    if (outcome == "ok") pty.readExactly(data.size(), 500);
    pty.closeMaster();
    // Here the hang-up has to end the loop, before the device is released and the handle closed;
    // in serialScenario it is the close that does.
    if (loop.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "HANG (loop)";
    {
        LibraryScope scope;
        const ReleaseOutcome released = releaseDevice(*port);
        if (released.status != ReleaseStatus::Released && outcome == "ok") {
            outcome = std::string("release: ") + std::strerror(released.error);
        }
        CountSink sink;
        // Reads until the ring reports its end, at most 10 times, so a missing end cannot keep the
        // scenario here for good. The -1 in place of the stop byte is no byte value. The sink is
        // new, so its total must be exactly the 4 bytes of "rest".
        for (int pass = 0; pass < 10; ++pass) {
            if (receiveFromRing(*port, sink, {64, 64, -1, 500}).why == ReceiveEnd::Ended) break;
        }
        if (sink.stored != 4 && outcome == "ok") outcome = "rest lost";
    }
    port.reset();
    {
        LibraryScope scope;
        closeSerialPort(handle);
    }
    return outcome;
}

// The port map outlives a call, so it is cleared first, lest old entries count towards the 200,
// and again at the end, so the next run in the same process starts empty. The size has to be taken
// before that second clearing.
Outcome discoveryScenario(const std::string& mapFile) {
    clearPortMapForTesting();
    DiscoveryResult result;
    {
        LibraryScope scope;
        result = discoverSerialPorts(mapFile.c_str());
    }
    const std::size_t terminals = allTerminalPortMaps().size();
    clearPortMapForTesting();
    // A loss the library reports is a proper typed error. Only a map that falls short of the 200
    // lines in the test's file without that flag gets the text "without an error", which the sweep
    // searches for.
    if (result.mappingLost) return "Insufficient Memory";
    return terminals == 200 ? "ok" : "map incomplete without an error";
}

Outcome parallelScenario() {
    PtyPair pty;
    QuietPortObject object;
    const std::string path = pty.slavePath();
    const std::string data(32, 'p');
    // Declared after pty, so it ends first and the pty is both made and closed outside it.
    LibraryScope scope;
    const int fd = openParallelPort(path, object);
    if (fd < 0) return "open failed";
    Outcome outcome = "ok";
    try {
        if (writeParallel(fd, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                          object) != 32) {
            outcome = "short write";
        }
        // The inner handler takes only ParallelPortError; anything else, such as bad_alloc, passes
        // to the outer one, which closes the port and throws on, so that runInChild names the
        // outcome.
        try {
            parallelStatusFlag(fd, 1, object);
        } catch (const ParallelPortError&) {
            // a pty has no printer status: the expected typed error
        }
    } catch (...) {
        // A failure that reaches Java (there: "Insufficient Memory") leaves the port open, and
        // Java closes it, as here.
        closeParallelPort(fd, object);
        throw;
    }
    closeParallelPort(fd, object);
    return outcome;
}

// All runs take the map file so that they share one function type; only discovery uses it, and the
// lambdas below drop it for the others.
struct Scenario {
    const char* name;
    Outcome (*run)(const std::string& mapFile);
};

// The sweep compares the names "discovery" and "serial" to choose its special checks, so renaming
// an entry here changes what is checked.
const Scenario kScenarios[] = {
    {"serial", [](const std::string&) { return serialScenario(); }},
    {"contract", [](const std::string&) { return contractScenario(); }},
    {"discovery", discoveryScenario},
    {"parallel", [](const std::string&) { return parallelScenario(); }},
};

// Each errno listed costs a child process for the first call and another for the last. An Open
// site called several times takes 5 x 2 runs plus one for the delay, 11 in all. A call with no
// entry would get the delay alone.
std::vector<int> errorsFor(Call call) {
    switch (call) {
        case Call::Open:
            return {EIO, EINTR, ENODEV, EMFILE, ENOMEM};
        case Call::Read:
            return {EIO, EINTR, EAGAIN, ENODEV};
        case Call::Write:
            return {EIO, EINTR, EAGAIN, ENODEV};
        case Call::Poll:
            return {EINTR, ENOMEM};
        case Call::Ioctl:
            return {EIO, EINTR, ENODEV};
        case Call::Eventfd:
            return {EMFILE, ENOMEM};
        case Call::Alloc:
            return {ENOMEM};
    }
    return {};
}

// Runs the scenario in a child under the plan; the child's report line, or CRASH/HANG.
std::string runInChild(const Scenario& scenario, const std::string& mapFile,
                       const fault::Plan* plan) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    // fork copies stdout's unwritten buffer, so emptying it first keeps table lines from being
    // printed by both processes.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Counted after the pipe's read end is closed, so the write end, still open at the second
        // count, is in both numbers.
        const int fdsBefore = countOpenFds();
        if (plan != nullptr) {
            fault::arm(*plan);
        } else {
            // Without a plan nothing is set to fail; the run only gathers the counts reported
            // below.
            fault::arm();
        }
        Outcome outcome;
        try {
            // Has to stand before the std::exception handler, which would catch bad_alloc too and
            // give a different text.
            outcome = scenario.run(mapFile);
        } catch (const std::bad_alloc&) {
            outcome = "Insufficient Memory";  // what the JNI layer throws for it
        } catch (const std::exception& e) {
            outcome = std::string("exception: ") + e.what();
        }
        // The fired flag and the counts are read before disarm and before the second run, so they
        // describe the first run alone.
        const bool fired = fault::fired();
        std::string report;
        if (plan == nullptr) {
            // One entry per site: "2:0=3;" means call number 2 with request 0, made three times.
            // The test parses this form, so the two must change together.
            for (const auto& c : fault::counts()) {
                report += std::to_string(static_cast<int>(c.site.call)) + ":" +
                          std::to_string(c.site.request) + "=" + std::to_string(c.calls) + ";";
            }
        }
        fault::disarm();
        // Nothing left behind, and the next run works.
        if (countOpenFds() != fdsBefore) outcome += " +LEAKED FDS";
        if (!allports().handles().empty()) outcome += " +LEAKED HANDLE";
        try {
            // Runs the scenario again in the same process, now disarmed, to show that the injected
            // failure left no lasting state. The dry run skips this, since the test checks its
            // outcome directly.
            if (plan != nullptr && scenario.run(mapFile) != "ok") outcome += " +NEXT RUN FAILED";
        } catch (...) {
            outcome += " +NEXT RUN FAILED";
        }
        report = (fired ? "fired|" : "not reached|") + outcome + "|" + report;
        // The parent reads only after the child has ended, so the report must fit in the pipe's
        // buffer; a longer one would block here until the time limit. The _exit that follows keeps
        // the child from returning into the test runner it was forked from.
        [[maybe_unused]] auto n = ::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool done = false;
    while (!done) {
        // WNOHANG returns at once, so the loop can watch the deadline between sleeps of 5 ms. On
        // timeout the child is killed and waited for again, which keeps it from staying behind as
        // a zombie.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            done = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipeFds[0]);
            return "HANG";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ssize_t n;
    // read returns 0 only when no write end is open any more, which is why the parent closed its
    // own copy right after the fork.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // A child ended by a signal, for example 11 for a segmentation fault, has no valid exit
    // status, so this is tested first.
    if (WIFSIGNALED(status)) return "CRASH signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "CRASH exit " + std::to_string(WEXITSTATUS(status));
    return report;
}

}  // namespace

TEST(FaultSweep, EveryReachedCallFailsCleanly) {
    // The process id keeps sweeps running at the same time from sharing a map file.
    const std::string mapFile = "/tmp/halcyon-sweep-map-" + std::to_string(::getpid());
    {
        // The inner block closes the stream, so all 200 lines are on file before the first child
        // reads them.
        std::ofstream out(mapFile);
        for (int i = 0; i < 200; ++i) out << "T" << i << " /dev/term/" << i << " COM1\n";
    }
    int injected = 0;
    int bad = 0;
    std::printf("%-10s %-16s %-5s %-12s %s\n", "scenario", "site", "call", "failure", "outcome");
    for (const Scenario& scenario : kScenarios) {
        const std::string dry = runInChild(scenario, mapFile, nullptr);
        // The bars make the match exact: "ok +LEAKED FDS" fails it too. Without a good dry run the
        // list of sites would be no basis for the sweep, so the test stops.
        ASSERT_NE(dry.find("|ok|"), std::string::npos) << scenario.name << ": " << dry;
        // Sites from the dry run: "call:request=count;" after the second '|'.
        const std::string list = dry.substr(dry.find('|', dry.find('|') + 1) + 1);
        std::vector<std::pair<fault::Site, int>> sites;
        std::size_t at = 0;
        // With "2:0=3;4:7=1;" the first pass finds the colon at 1, the equals sign at 3 and the
        // semicolon at 5, stores site 2:0 with 3 calls and goes on at 6.
        while (at < list.size()) {
            const std::size_t colon = list.find(':', at), eq = list.find('=', at),
                              semi = list.find(';', at);
            const fault::Site site{static_cast<Call>(std::stoi(list.substr(at, colon - at))),
                                   std::stoul(list.substr(colon + 1, eq - colon - 1))};
            sites.emplace_back(site, std::stoi(list.substr(eq + 1, semi - eq - 1)));
            at = semi + 1;
        }
        for (const auto& [site, calls] : sites) {
            const std::string name = fault::siteName(site);
            // One call gives occurrence 1 only; three calls give 1 and 3. The last is left out
            // when it is also the first, so no plan runs twice.
            std::vector<int> occurrences{1};
            if (calls > 1) occurrences.push_back(calls);
            std::vector<fault::Plan> plans;
            for (int nth : occurrences) {
                for (int error : errorsFor(site.call)) plans.push_back({site, nth, error, {}});
            }
            // Error 0 with a delay: the call is held up for 100 ms and reports no failure, which
            // shifts the timing between the threads.
            plans.push_back({site, 1, 0, std::chrono::milliseconds(100)});
            for (const fault::Plan& plan : plans) {
                const std::string report = runInChild(scenario, mapFile, &plan);
                ++injected;
                // An error the scenario reports, such as "write: ...", is a good result and so is
                // "not reached". Only a crash, a hang, something left behind, a failed next run or
                // a silently incomplete map counts.
                const bool failed = report.rfind("CRASH", 0) == 0 || report == "HANG" ||
                                    report.find("+LEAKED") != std::string::npos ||
                                    report.find("+NEXT RUN FAILED") != std::string::npos ||
                                    report.find("without an error") != std::string::npos;
                // Found by this sweep and not mended yet (each is listed in the table):
                // - a map file that cannot be opened is ignored, and a read error ends its
                //   reading like its end, as documented.
                const std::string where = scenario.name;
                // EINTR is excluded: an interrupted call has to be repeated, so a map left
                // incomplete by it counts as unsound.
                const bool known =
                    (where == "discovery" && (site.call == Call::Read || site.call == Call::Open) &&
                     plan.error != EINTR && report.find("map incomplete") != std::string::npos);
                if (failed && !known) ++bad;
                // Cuts off the third field, which is empty under a plan: "fired|ok|" becomes
                // "fired|ok". "HANG" has no bar, so rfind gives npos and the whole text stays.
                const std::string outcome = report.substr(0, report.rfind('|'));
                std::printf("%-10s %-16s %-5d %-12s %s%s\n", scenario.name, name.c_str(), plan.nth,
                            plan.error != 0 ? std::strerror(plan.error) : "delay 100 ms",
                            outcome.c_str(),
                            failed ? (known ? "  [known fault]" : "  [UNSOUND]") : "");
                // Soundness alone would accept any error text here; this also demands that the
                // cause, too many open files, reaches the caller.
                if (where == "serial" && site.call == Call::Eventfd && plan.error == EMFILE) {
                    EXPECT_NE(report.find(std::strerror(EMFILE)), std::string::npos)
                        << "out of descriptors is reported as such: " << report;
                }
                // Expected, not asserted, so one unsound outcome does not keep the remaining plans
                // from running.
                EXPECT_FALSE(failed && !known)
                    << scenario.name << " " << name << " #" << plan.nth << ": " << report;
            }
        }
    }
    std::printf("%d failures injected, %d unsound outcomes\n", injected, bad);
    ::unlink(mapFile.c_str());
}
