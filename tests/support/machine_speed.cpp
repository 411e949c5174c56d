// SPDX-License-Identifier: MIT
#include "machine_speed.h"

#include <crypt.h>
#include <stdlib.h>
#include <time.h>

namespace harness {

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

double slowness()
{
    // One hash of the library's preferred method, timed here, against what
    // it takes on an ordinary machine: an emulator or a small board is many
    // times slower at everything the tests wait for, the runs under valgrind
    // above all. Never below 1, so a fast machine keeps the waits as written.
    static const double factor = [] {
        const long reference_ms = 50;
        char *setting = crypt_gensalt_ra(nullptr, 0, nullptr, 0);
        const long start = now_ms();
        void *data = nullptr;
        int size = 0;
        (void)crypt_ra("how slow is this machine", setting != nullptr ? setting : "", &data, &size);
        free(data);
        free(setting);
        const double measured = static_cast<double>(now_ms() - start);
        return measured > reference_ms ? measured / reference_ms : 1.0;
    }();
    return factor;
}

int scaled(int timeout_ms) { return static_cast<int>(timeout_ms * slowness()); }

} // namespace harness
