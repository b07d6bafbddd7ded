// SPDX-License-Identifier: Apache-2.0
// Notices: how a thread that must not block inside the library (a Java virtual thread, an
// asynchronous read) learns that a port has something for it. Instead of waiting in a read or a
// write it arms a notice on the port and parks; when the notice's condition holds, the port's
// handle is queued on the process-wide notice hub, and the hub's one waiter (a single platform
// thread for every port of the process) takes it from awaitNotices and wakes whoever parked.
//
// Two kinds of notice, each armed once per port (the caller multiplexes its own waiters):
// - event: the port's receive event count differs from the count the caller saw, or the port
//   was closed, or the device ended. Fired from noteReceiveEvent, which every change of the
//   count goes through, so nothing polls for it.
// - writable: the device may take output again (its descriptor polls writable), or it ended, or
//   the port was closed. Watched in the hub's epoll set, one shot per arm.
// A port already queued is not queued twice: its kinds are merged until the waiter takes it.
//
// Locks: every function here but awaitNotices is called with the port's mutex held, and takes
// the hub's mutex under it. The hub's mutex is a leaf: nothing under it takes a port's lock or
// calls back. An idle hub sleeps in epoll_wait without a time limit and wakes nobody.
#pragma once

#include <cstdint>

namespace halcyon {

struct PortInfo;

// The kinds of notice, as bits; the values are the Java side's.
namespace notice {
inline constexpr int kEvent = 1;
inline constexpr int kWritable = 2;
// With the others: the port was closed or the device ended, so every later arm fires at once
// (a waiter looks once more and ends instead of arming again).
inline constexpr int kEnded = 4;
// An idle receive loop may go on (runReceiveLoopUntilIdle): the device has input, hung up or
// failed, or the port was closed.
inline constexpr int kResume = 8;
}  // namespace notice

// A port's armed notices, kept in its record and guarded by its mutex.
struct PortNotices {
    // The handle the hub queues; set as the record is linked into the port table.
    int handle = 0;
    bool eventArmed = false;
    unsigned eventSeen = 0;
    // The descriptor is in the hub's epoll set (perhaps disabled after its one shot): it must
    // be taken out before the descriptor is closed or replaced.
    bool watched = false;
};

// Counts a receive event (++receiveEvents) and fires an armed event notice. Call with the lock.
void noteReceiveEvent(PortInfo& port);

// Arms the port's event notice for a count other than `seen` (a `seen` outside 0 to 2^32 - 1
// differs from every count): queued at once when the count differs already, the port is closed
// or the device has ended, else on the next receive event, the close or the end. Replaces the
// port's earlier event arm. False when the hub could not be set up (errno says why). Call with
// the lock.
bool armEventNotice(PortInfo& port, long long seen);

// Arms the port's writable notice: queued once its descriptor polls writable (at once when it
// does now), hangs up or fails, the device ends or the port is closed. False when the hub could
// not be set up or refused the descriptor (errno says why). Call with the lock.
bool armWritableNotice(PortInfo& port);

// Arms the port's resume notice for its idle receive loop: queued once its descriptor polls
// readable (at once when it does now), hangs up or fails, or the port is closed. False when the
// hub could not be set up or refused the descriptor (errno says why), or the port has ended.
// Call with the lock.
bool armResumeNotice(PortInfo& port);

// Whether the hub is set up (it is set up on first use); errno says why not.
bool noticeHubReady();

// Queues the port's resume notice now. Call with the lock.
void queueResumeNotice(PortInfo& port);

// Takes back the event and writable arms; notices already queued stay queued. Call with the lock.
void disarmNotices(PortInfo& port);

// The port was closed (isOpen is 0): fires its armed notices (with kEnded) and takes its
// descriptor out of the hub's epoll set. Call with the lock.
void noticePortClosed(PortInfo& port);

// The device ended (the receive loop recorded why): fires the armed notices (with kEnded) and
// takes the descriptor out of the hub's epoll set, before a release may replace it. Later arms
// fire at once, with kEnded. Call with the lock.
void noticeDeviceEnded(PortInfo& port);

// The hub's waiter: waits until notices are queued, at most timeoutMs (< 0 no limit, 0 no
// wait), then takes up to `max` of them, oldest first, each as a handle and its kinds (bits of
// notice::k*). Returns the count taken, 0 when the time ran out, or -errno when the hub cannot
// be set up or its wait failed. Never called with a port's lock.
int awaitNotices(int* handles, int* kinds, int max, int timeoutMs);

}  // namespace halcyon
