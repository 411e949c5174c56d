// SPDX-License-Identifier: MIT
// Bounded waits for a state change or for new output, never for a time, and
// every bound scaled by how slow this machine is.
#ifndef HASHPASS_TESTS_WAITS_H
#define HASHPASS_TESTS_WAITS_H

#include <stddef.h>

#include <functional>
#include <string>

#include "machine_speed.h"

namespace harness {

// Polls until `there` says a state has changed as wanted; false when the
// time is up.
bool wait_for(const std::function<bool()> &there, int timeout_ms = 20000);

// What a terminal or a pipe has shown so far, and where the last match
// ended: a wait for some text looks only at what came after it, never at what
// was on the screen before.
struct screen {
    std::string text;
    size_t matched = 0;
};

// Reads from fd until `needle` appears in what arrives after the last match,
// or the time is up; true when found. Appends to the screen's text.
bool read_until(int fd, const std::string &needle, screen &seen, int timeout_ms = 20000);
// Reads until the result line has been shown in full, ending with `line_end`.
bool read_result_line(int fd, screen &seen, const char *line_end = "\r\n", int timeout_ms = 20000);
// Reads until the other side has closed it or the time is up.
void read_to_end(int fd, screen &seen, int timeout_ms = 20000);
// Writes all of `bytes`, as typed at a terminal or sent down a pipe.
void send(int fd, const std::string &bytes);

} // namespace harness

#endif
