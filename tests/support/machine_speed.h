// SPDX-License-Identifier: MIT
// How slow this machine is, measured once, by which every wait of the
// harness is scaled. It depends on nothing else of the harness.
#ifndef HASHPASS_TESTS_MACHINE_SPEED_H
#define HASHPASS_TESTS_MACHINE_SPEED_H

namespace harness {

// Milliseconds of the monotonic clock.
long now_ms();
// How many times slower than an ordinary machine this one is, measured once
// (at least 1); every wait of the harness is `scaled` by it, so that a slow
// machine gets as many chances, never a test that passes by waiting longer.
double slowness();
int scaled(int timeout_ms);

} // namespace harness

#endif
