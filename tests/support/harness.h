// Drives the real hashpass binary through pipes and pseudo-terminals, and
// asks the crypt library what it makes of the result.
#ifndef HASHPASS_TESTS_HARNESS_H
#define HASHPASS_TESTS_HARNESS_H

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace harness {

extern const char *const binary;
extern const char *const prompt;
extern const char *const result_label;

// Where the child's standard input comes from and where its output goes.
enum class input_source { pipe, file, closed };
enum class output_sink { pipe, dev_full, closed };

struct run_options {
    std::vector<std::string> args;          // after the program name
    std::vector<std::string> env;           // NAME=value, added to the environment
    std::vector<std::string> wrapper;       // run the binary under this command
    input_source input = input_source::pipe;
    output_sink output = output_sink::pipe;
};

struct run_result {
    std::string out;
    std::string err;
    int wait_status = 0;
    int exit_code() const;  // -1 unless it exited
};

// Runs hashpass (under the wrapper, if any) with `input` on standard input.
run_result run(const std::string &input, const run_options &options = {});
// Runs any program the same way.
run_result run_program(const std::vector<std::string> &argv, const std::string &input,
                       const run_options &options = {});

// The environment that makes the preloaded stand-in for libcrypt fail
// `call` ("gensalt" or "crypt"), or pass every call through ("nothing").
std::vector<std::string> failing_crypt(const char *call);

// The hash on the result line of a run's output, or "" when there is none.
std::string printed_hash(const std::string &out);

// crypt_ra's answer for phrase and setting, or "" when it returns null.
std::string crypt_of(const std::string &phrase, const std::string &setting);
// The method and cost of a fresh setting from the library's own preference:
// the setting up to and including its last '$', where the salt begins.
std::string preferred_parameters();

// A child on a pseudo-terminal: its master side, and its pid.
struct terminal_run {
    int master = -1;
    pid_t pid = -1;
};

// The attributes a new pseudo-terminal starts with.
termios fresh_attributes();
// Starts argv as the session leader of a new pseudo-terminal with the given
// attributes, and with the `ignored` signals ignored, as a caller may have set.
terminal_run start_on_terminal(const std::vector<std::string> &argv, const termios &attrs,
                               const std::vector<std::string> &env = {},
                               const std::vector<int> &ignored = {});
// Starts argv on a new pseudo-terminal as a foreground job under a small
// job-control parent, as a shell would: a stop signal really stops it. The
// parent reports each change of the job's state as a line on `events`:
// "stopped N", "continued", "exited N" or "killed N".
struct job_run {
    int master = -1;
    pid_t pid = -1;     // the job
    pid_t parent = -1;  // its job-control parent, a child of the test
    int events = -1;
};
job_run start_as_job(const std::vector<std::string> &argv);
// The next line from the job's parent, or "" when the time is up.
std::string next_event(const job_run &job, int timeout_ms = 10000);

// Reads what the terminal shows until `needle` has appeared or the time is up.
// Appends to `seen`; true when the needle was found.
bool read_until(int master, const std::string &needle, std::string &seen, int timeout_ms = 10000);
// Reads until the result line has been shown in full, ending with "\r\n".
bool read_result_line(int master, std::string &seen, int timeout_ms = 20000);
// Reads whatever arrives within the time.
void read_for(int master, std::string &seen, int timeout_ms);
void send(int master, const std::string &bytes);
termios attributes(int master);
// Waits until the terminal's ECHO flag is as wanted; false when the time is up.
bool wait_for_echo(int master, bool on, int timeout_ms = 10000);
// Every attribute equal, with ECHO left out of the comparison when `but_echo`.
bool same_attributes(const termios &a, const termios &b, bool but_echo = false);
// Waits for the child to end; returns its wait status, or -1 on time-out (then kills it).
int wait_end(pid_t pid, int timeout_ms = 20000);

// A passphrase no process image holds by chance: `length` random letters and digits from `seed`.
std::string distinctive(size_t length, unsigned seed);

} // namespace harness

#endif
