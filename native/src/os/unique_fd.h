// SPDX-License-Identifier: Apache-2.0
// Owning wrapper for a file descriptor.
#pragma once

#include <utility>

namespace halcyon {

namespace os {
int close(int fd) noexcept;  // os/os.h: through the system-call seam
}  // namespace os

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // close() is never retried: on Linux the descriptor is gone even when close reports EINTR.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            os::close(old);
        }
    }

private:
    int fd_ = -1;
};

}  // namespace halcyon
