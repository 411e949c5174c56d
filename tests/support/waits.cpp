// SPDX-License-Identifier: MIT
#include "waits.h"

#include <functional>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "machine_speed.h"
#include "program_text.h"

namespace harness {

namespace {

// One read within the time: 1 with bytes appended, 0 when the other side has
// nothing more to give, -1 when the time is up.
int read_once(int fd, std::string &seen, long timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // A poll that fails or is interrupted counts as the time being up.
    if (poll(&p, 1, static_cast<int>(timeout_ms)) <= 0)
        return -1;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    // A pipe ends with 0, a terminal's master with an error once its other side is closed; both
    // mean the end here.
    if (n <= 0)
        return 0;
    seen.append(buf, static_cast<size_t>(n));
    return 1;
}

} // namespace

bool wait_for(const std::function<bool()> &there, int timeout_ms)
{
    const long deadline = now_ms() + scaled(timeout_ms);
    // Tested before the clock is looked at, so the condition gets at least one try even with no
    // time.
    while (!there()) {
        if (now_ms() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

bool read_until(int fd, const std::string &needle, screen &seen, int timeout_ms)
{
    const long deadline = now_ms() + scaled(timeout_ms);
    for (;;) {
        // Text left over from earlier reads is searched before anything is read. Starting at
        // matched keeps one showing from counting twice, and searching the joined text finds a
        // needle split over two reads.
        const size_t at = seen.text.find(needle, seen.matched);
        if (at != std::string::npos) {
            seen.matched = at + needle.size();
            return true;
        }
        const long left = deadline - now_ms();
        if (left <= 0 || read_once(fd, seen.text, left) != 1)
            return false;
    }
}

bool read_result_line(int fd, screen &seen, const char *line_end, int timeout_ms)
{
    // The line end is looked for only after the label, so one shown earlier does not count. Each
    // search has the whole time.
    return read_until(fd, result_label, seen, timeout_ms) && read_until(fd, line_end, seen, timeout_ms);
}

void read_to_end(int fd, screen &seen, int timeout_ms)
{
    const long deadline = now_ms() + scaled(timeout_ms);
    // The deadline is fixed at the start, so a steady flow of output cannot prolong it. matched
    // stays put, and a later read_until can still search what came in.
    for (long left = scaled(timeout_ms); left > 0; left = deadline - now_ms()) {
        if (read_once(fd, seen.text, left) != 1)
            return;
    }
}

void send(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A partial write goes on from where it stopped. An error ends the sending silently, and
        // the caller notices only by what then fails to arrive.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace harness
