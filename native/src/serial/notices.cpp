// SPDX-License-Identifier: Apache-2.0
// The process-wide notice hub (see notices.h).
#include "serial/notices.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/never_destroyed.h"
#include "os/os.h"
#include "serial/port_info.h"

namespace halcyon {
namespace {

// The epoll calls, through the system-call seam as every other wait's poll.
int epollCreate() noexcept {
    return os::passThroughSeam(os::Call::Poll, -1, [] { return ::epoll_create1(EPOLL_CLOEXEC); });
}
int epollControl(int epfd, int op, int fd, epoll_event* event) noexcept {
    return os::passThroughSeam(os::Call::Poll, -1,
                               [&] { return ::epoll_ctl(epfd, op, fd, event); });
}
int epollWait(int epfd, epoll_event* events, int max, int timeoutMs) noexcept {
    return os::passThroughSeam(os::Call::Poll, -1,
                               [&] { return ::epoll_wait(epfd, events, max, timeoutMs); });
}

// What a watched descriptor is polled for, per kind of notice.
std::uint32_t pollEventsFor(int kinds) {
    std::uint32_t events = EPOLLONESHOT;
    if ((kinds & notice::kWritable) != 0) events |= EPOLLOUT;
    if ((kinds & notice::kResume) != 0) events |= EPOLLIN;
    return events;
}

// The kinds a readiness report fires among those armed: a hang-up or an error fires them all.
int kindsFired(std::uint32_t events, int armed) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) return armed;
    int fired = 0;
    if ((events & EPOLLOUT) != 0) fired |= notice::kWritable;
    if ((events & EPOLLIN) != 0) fired |= notice::kResume;
    return fired & armed;
}

class NoticeHub {
public:
    NoticeHub() : epoll_(epollCreate()), setupError_(epoll_.valid() ? 0 : errno) {
        if (setupError_ != 0) return;
        if (!queuedWakeup_.valid()) {
            setupError_ = queuedWakeup_.error();
            return;
        }
        // The queue's wake-up is the entry whose data is 0; handles are positive.
        epoll_event ready{};
        ready.events = EPOLLIN;
        ready.data.u64 = 0;
        if (epollControl(epoll_.get(), EPOLL_CTL_ADD, queuedWakeup_.fd(), &ready) != 0) {
            setupError_ = errno;
        }
    }

    bool valid() const { return setupError_ == 0; }
    int setupError() const { return setupError_; }

    void queue(int handle, int kinds) {
        std::lock_guard guard(mutex_);
        queueLocked(handle, kinds);
    }

    // Adds `kind` to what the descriptor of `handle` is watched for (a fresh one shot). errno on
    // failure.
    int watch(int handle, int fd, int kind) {
        std::lock_guard guard(mutex_);
        Watch& w = watches_[handle];
        const bool fresh = w.fd < 0;
        w.fd = fd;
        w.kinds |= kind;
        epoll_event event{};
        event.events = pollEventsFor(w.kinds);
        event.data.u64 = static_cast<std::uint64_t>(handle);
        int rc = epollControl(epoll_.get(), fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
        if (rc != 0 && !fresh && errno == ENOENT) {
            // The descriptor's file left the set on its own (it was closed behind the number).
            rc = epollControl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
        }
        if (rc == 0) return 0;
        const int error = errno;
        if (fresh) watches_.erase(handle);
        return error;
    }

    // Takes `kinds` out of what the descriptor is watched for; the remaining kinds keep their
    // shot.
    void unwatch(int handle, int kinds) {
        std::lock_guard guard(mutex_);
        auto it = watches_.find(handle);
        if (it == watches_.end() || (it->second.kinds & kinds) == 0) return;
        it->second.kinds &= ~kinds;
        epoll_event event{};
        event.events = it->second.kinds != 0 ? pollEventsFor(it->second.kinds) : 0;
        event.data.u64 = static_cast<std::uint64_t>(handle);
        epollControl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &event);
    }

    // The port ended: takes the descriptor out of the set, and queues `fire` together with the
    // kinds it was still watched for, if any, as ended.
    void forget(int handle, int fire) {
        std::lock_guard guard(mutex_);
        auto it = watches_.find(handle);
        if (it != watches_.end()) {
            fire |= it->second.kinds;
            epoll_event unused{};
            epollControl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, &unused);
            watches_.erase(it);
        }
        if (fire != 0) queueLocked(handle, fire | notice::kEnded);
    }

    // One epoll_wait per pass: the queue's wake-up is readable while notices are queued, so it
    // returns at once then, together with every descriptor ready by now, whose notices join the
    // same batch.
    int await(int* handles, int* kinds, int max, int timeoutMs) {
        using std::chrono::steady_clock;
        const auto deadline =
            steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        std::array<epoll_event, 64> ready{};
        for (;;) {
            int waitMs = timeoutMs < 0 ? -1 : 0;
            if (timeoutMs > 0) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
                waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
            }
            const int n =
                epollWait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), waitMs);
            if (n < 0 && errno != EINTR) return -errno;
            std::lock_guard guard(mutex_);
            if (n > 0) fired(ready.data(), n);
            if (const int taken = take(handles, kinds, max); taken > 0 || n == 0) return taken;
        }
    }

private:
    struct Watch {
        int fd = -1;
        int kinds = 0;  // armed and not yet fired
    };

    void queueLocked(int handle, int kinds) {
        auto [it, added] = pending_.try_emplace(handle, kinds);
        if (!added) {
            it->second |= kinds;
            return;
        }
        order_.push_back(handle);
        if (order_.size() == 1) queuedWakeup_.signal();
    }

    // Queues the notices of the descriptors epoll reported; the queue's own wake-up is only
    // there to end the wait. With the lock.
    void fired(const epoll_event* ready, int count) {
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.u64 == 0) {
                if (order_.empty()) queuedWakeup_.drain();  // nothing left to wake for
                continue;
            }
            const int handle = static_cast<int>(ready[i].data.u64);
            // Reported before the port forgot its descriptor: nothing is armed any more.
            auto it = watches_.find(handle);
            if (it == watches_.end()) continue;
            const int fire = kindsFired(ready[i].events, it->second.kinds);
            it->second.kinds &= ~fire;
            if (it->second.kinds != 0) {
                // The one shot went to the kinds fired: the others are armed again.
                epoll_event again{};
                again.events = pollEventsFor(it->second.kinds);
                again.data.u64 = static_cast<std::uint64_t>(handle);
                epollControl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &again);
            }
            if (fire != 0) queueLocked(handle, fire);
        }
    }

    // Takes up to `max` queued notices, oldest first. With the lock.
    int take(int* handles, int* kinds, int max) {
        const int taken = static_cast<int>(std::min<std::size_t>(order_.size(), std::max(max, 0)));
        for (int i = 0; i < taken; ++i) {
            const int handle = order_[static_cast<std::size_t>(i)];
            handles[i] = handle;
            kinds[i] = pending_[handle];
            pending_.erase(handle);
        }
        order_.erase(order_.begin(), order_.begin() + taken);
        if (taken > 0 && order_.empty()) queuedWakeup_.drain();
        return taken;
    }

    UniqueFd epoll_;
    int setupError_;
    // Readable while notices are queued: it ends the waiter's epoll_wait.
    os::Wakeup queuedWakeup_;
    // Guards everything below; a leaf lock, taken under a port's lock.
    std::mutex mutex_;
    // Queued handles in order, each once, with its kinds merged.
    std::vector<int> order_;
    std::unordered_map<int, int> pending_;
    std::unordered_map<int, Watch> watches_;
};

// The hub, set up on first use and never destroyed: a thread may still wait in it as the
// process exits.
NoticeHub& hub() {
    static NeverDestroyed<NoticeHub> instance;
    return instance.get();
}

// The hub when it could be set up; null with errno set otherwise.
NoticeHub* usableHub() {
    NoticeHub& h = hub();
    if (h.valid()) return &h;
    errno = h.setupError();
    return nullptr;
}

bool portEnded(const PortInfo& port) {
    return port.isOpen.load() == 0 || port.deviceEnd.load() != DeviceEnd::None ||
           port.deviceReleased.load();
}

}  // namespace

void noteReceiveEvent(PortInfo& port) {
    ++port.receiveEvents;
    PortNotices& n = port.notices;
    if (n.eventArmed && port.receiveEvents != n.eventSeen) {
        n.eventArmed = false;
        hub().queue(n.handle, notice::kEvent);
    }
}

bool armEventNotice(PortInfo& port, long long seen) {
    NoticeHub* const h = usableHub();
    if (h == nullptr) return false;
    PortNotices& n = port.notices;
    if (portEnded(port)) {
        n.eventArmed = false;
        h->queue(n.handle, notice::kEvent | notice::kEnded);
        return true;
    }
    if (seen < 0 || seen > 0xFFFF'FFFFLL || static_cast<unsigned>(seen) != port.receiveEvents) {
        n.eventArmed = false;
        h->queue(n.handle, notice::kEvent);
        return true;
    }
    n.eventArmed = true;
    n.eventSeen = static_cast<unsigned>(seen);
    return true;
}

bool armWritableNotice(PortInfo& port) {
    NoticeHub* const h = usableHub();
    if (h == nullptr) return false;
    PortNotices& n = port.notices;
    if (portEnded(port)) {
        h->queue(n.handle, notice::kWritable | notice::kEnded);
        return true;
    }
    if (const int error = h->watch(n.handle, port.fd.get(), notice::kWritable); error != 0) {
        errno = error;
        return false;
    }
    n.watched = true;
    return true;
}

bool armResumeNotice(PortInfo& port) {
    NoticeHub* const h = usableHub();
    if (h == nullptr) return false;
    PortNotices& n = port.notices;
    if (portEnded(port)) return false;
    if (const int error = h->watch(n.handle, port.fd.get(), notice::kResume); error != 0) {
        errno = error;
        return false;
    }
    n.watched = true;
    return true;
}

bool noticeHubReady() {
    return usableHub() != nullptr;
}

void queueResumeNotice(PortInfo& port) {
    hub().queue(port.notices.handle, notice::kResume);
}

void disarmNotices(PortInfo& port) {
    PortNotices& n = port.notices;
    n.eventArmed = false;
    if (n.watched) hub().unwatch(n.handle, notice::kWritable);
}

void noticePortClosed(PortInfo& port) {
    PortNotices& n = port.notices;
    const int fire = n.eventArmed ? notice::kEvent : 0;
    n.eventArmed = false;
    if (fire == 0 && !n.watched) return;
    n.watched = false;
    hub().forget(n.handle, fire);
}

void noticeDeviceEnded(PortInfo& port) {
    noticePortClosed(port);  // the same for the notices: nothing more will come
}

int awaitNotices(int* handles, int* kinds, int max, int timeoutMs) {
    NoticeHub* const h = usableHub();
    if (h == nullptr) return -errno;
    return h->await(handles, kinds, max, timeoutMs);
}

}  // namespace halcyon
