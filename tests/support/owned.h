// SPDX-License-Identifier: MIT
// What a test's handle owns: a descriptor, closed when the handle goes, and a
// process ID. A move leaves the source empty, so nothing is closed, killed or
// reaped twice, and a handle built of them needs no moves of its own.
#ifndef HASHPASS_TESTS_OWNED_H
#define HASHPASS_TESTS_OWNED_H

#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace harness {

struct owned_fd {
    int fd = -1;

    owned_fd() = default;
    explicit owned_fd(int taken) : fd(taken) {}
    owned_fd(owned_fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    owned_fd &operator=(owned_fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    // Takes `taken` over, closing what it held.
    owned_fd &operator=(int taken)
    {
        reset();
        fd = taken;
        return *this;
    }
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd() { reset(); }

    void reset()
    {
        if (fd >= 0)
            (void)close(fd);
        fd = -1;
    }
    operator int() const { return fd; }
};

// The handle says what becomes of the process when it goes; this only makes
// sure a moved-from handle has none.
struct owned_pid {
    pid_t pid = -1;

    owned_pid() = default;
    owned_pid(pid_t taken) : pid(taken) {}
    owned_pid(owned_pid &&other) noexcept : pid(std::exchange(other.pid, -1)) {}
    owned_pid &operator=(owned_pid &&other) noexcept
    {
        pid = std::exchange(other.pid, -1);
        return *this;
    }
    owned_pid &operator=(pid_t taken)
    {
        pid = taken;
        return *this;
    }
    owned_pid(const owned_pid &) = delete;
    owned_pid &operator=(const owned_pid &) = delete;
    operator pid_t() const { return pid; }
};

} // namespace harness

#endif
