/* SPDX-License-Identifier: MIT */
/* Preloaded into hashpass by the tests: before the program starts, every
 * real-time signal has a handler, as a library that uses them would install,
 * so that none is left at its default action for the run's timer. A handler
 * cannot come through an exec; a preloaded library is how a command gets one. */
#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>

static void take_it(int sig) { (void)sig; }

__attribute__((constructor)) static void handle_every_real_time_signal(void)
{
    struct sigaction handler = {0};
    handler.sa_handler = take_it;
    (void)sigemptyset(&handler.sa_mask);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        (void)sigaction(sig, &handler, NULL);
}
