// SPDX-License-Identifier: MIT
// Runs through pipes and files: the program run to its end with a given
// input, or started with pipes the test writes and reads as it goes.
#ifndef HASHPASS_TESTS_PIPED_H
#define HASHPASS_TESTS_PIPED_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "owned.h"
#include "waits.h"

namespace harness {

// Where the child's standard input comes from and where its output goes.
enum class input_source { pipe, file, closed };
enum class output_sink { pipe, dev_full, closed, hung_up_terminal };

struct run_options {
    std::vector<std::string> args;    // after the program name
    std::vector<std::string> env;     // NAME=value, added to the environment
    std::vector<std::string> wrapper; // run the binary under this command
    input_source input = input_source::pipe;
    output_sink output = output_sink::pipe;
    std::string directory;   // where it runs; the test's own when empty
    bool core_files = false; // a crash may write a core file
};

struct run_result {
    std::string out;
    std::string err;
    int wait_status = 0;
    int exit_code() const; // -1 unless it exited
};

// Runs hashpass (under the wrapper, if any) with `input` on standard input.
run_result run(const std::string &input, const run_options &options = {});
// Runs any program the same way.
run_result run_program(const std::vector<std::string> &argv, const std::string &input, const run_options &options = {});

// A run whose standard input and output are pipes that the test writes and
// reads as it goes. The handle owns them and the child: when it goes, it
// closes them and kills and reaps the child.
struct piped_run {
    owned_pid pid;
    owned_fd input;
    owned_fd output;
    screen seen;

    piped_run() = default;
    piped_run(piped_run &&) = default;
    piped_run &operator=(piped_run &&) = delete;
    ~piped_run();
    int wait(int timeout_ms = 30000);
};
// `waiting` is in the input pipe before the program starts; a nonblocking
// pipe makes its read fail (EAGAIN) once that is read, with the pipe still open.
piped_run start_piped(const std::vector<std::string> &argv, const std::string &waiting = "", bool nonblocking = false);

} // namespace harness

#endif
