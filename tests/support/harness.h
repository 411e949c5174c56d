// SPDX-License-Identifier: MIT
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

// True when the binary is for another processor and runs under an emulator.
extern const bool emulated;

// The command line that runs hashpass here: the binary, behind the emulator
// when it is built for another processor, and `args` after it.
std::vector<std::string> command(const std::vector<std::string> &args = {});
// The same, as one line for a shell.
std::string command_line();

// Where the child's standard input comes from and where its output goes.
enum class input_source { pipe, file, closed };
enum class output_sink { pipe, dev_full, closed, hung_up_terminal };

struct run_options {
    std::vector<std::string> args;          // after the program name
    std::vector<std::string> env;           // NAME=value, added to the environment
    std::vector<std::string> wrapper;       // run the binary under this command
    input_source input = input_source::pipe;
    output_sink output = output_sink::pipe;
    std::string directory;                  // where it runs; the test's own when empty
    bool core_files = false;                // a crash may write a core file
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

// In a child: replaces it with argv, in the test's environment with env
// added; exits with 127 when that cannot be done.
[[noreturn]] void exec_child(std::vector<std::string> argv, const std::vector<std::string> &env);

// The environment that preloads a stand-in for libcrypt's two calls. The
// stand-in reports each call on standard error ("called crypt_gensalt_ra",
// "called crypt_ra", one line each), which the program itself never writes,
// and then does what `mode` says: "nothing" passes the call through,
// "gensalt" or "crypt" makes that call return null, "crash" makes the process
// crash right after the real hash, and "hold" makes it report "holding" and
// wait for a signal right after the real hash.
std::vector<std::string> failing_crypt(const char *mode);

// The hash on the result line of a run's output, or "" when there is none.
std::string printed_hash(const std::string &out);

// crypt_ra's answer for phrase and setting, or "" when it returns null.
std::string crypt_of(const std::string &phrase, const std::string &setting);
// The method and cost of a fresh setting from the library's own preference:
// the setting up to and including its last '$', where the salt begins.
std::string preferred_parameters();

// What a terminal has shown so far, and where the last match ended: a wait
// for some text looks only at what came after it, never at what was on the
// screen before.
struct screen {
    std::string text;
    size_t matched = 0;
};

// A child on a pseudo-terminal: its master side, and its pid. `output` is the
// read end of the pipe that takes its standard output when that was asked
// for, -1 otherwise.
struct terminal_run {
    int master = -1;
    pid_t pid = -1;
    int output = -1;
};

struct terminal_options {
    std::vector<std::string> env;  // NAME=value, added to the environment
    std::vector<int> ignored;      // signals ignored, as a caller may have set
    bool output_to_pipe = false;   // standard output to a pipe, not the terminal
    bool controlling = true;       // the terminal is the child's controlling terminal
};

// The attributes a new pseudo-terminal starts with.
termios fresh_attributes();
// Starts argv as the session leader of a new pseudo-terminal with the given attributes.
terminal_run start_on_terminal(const std::vector<std::string> &argv, const termios &attrs,
                               const terminal_options &options = {});

// Starts argv on a new pseudo-terminal as a job under a small job-control
// parent that does what a shell does: it puts the job in its own process
// group, hands it the terminal (unless it starts in the background, as with
// `&`), takes the terminal back when the job stops, and on `fg` or `bg` (see
// job_command) continues it in the foreground or the background. The parent
// reports each change of the job's state as a line on `events`: "stopped N",
// "continued", "exited N" or "killed N".
struct job_options {
    bool background = false;      // started with `&`
    bool output_to_pipe = false;  // standard output to a pipe, not the terminal
    bool packet_mode = false;     // the master side in packet mode from the start
    termios attrs = fresh_attributes();
};
struct job_run {
    int master = -1;
    pid_t pid = -1;     // the job
    pid_t parent = -1;  // its job-control parent, a child of the test
    int events = -1;
    int control = -1;   // commands to the parent
    int output = -1;    // the job's standard output, when it goes to a pipe
};
job_run start_as_job(const std::vector<std::string> &argv, const job_options &options = {});
// "fg" or "bg", as a shell's commands.
void job_command(const job_run &job, const char *what);
// The next line from the job's parent, or "" when the time is up.
std::string next_event(const job_run &job, int timeout_ms = 20000);
// Closes the job's descriptors and waits for its parent.
void finish_job(job_run &job);

// Reads from fd until `needle` appears in what arrives after the last match,
// or the time is up; true when found. Appends to the screen's text.
bool read_until(int fd, const std::string &needle, screen &seen, int timeout_ms = 20000);
// Reads until the result line has been shown in full, ending with `line_end`.
bool read_result_line(int fd, screen &seen, const char *line_end = "\r\n", int timeout_ms = 20000);
// Reads until the other side has closed it or the time is up.
void read_to_end(int fd, screen &seen, int timeout_ms = 20000);
void send(int master, const std::string &bytes);
termios attributes(int master);
// Waits until the terminal's ECHO flag is as wanted; false when the time is up.
bool wait_for_echo(int master, bool on, int timeout_ms = 20000);
// Every attribute equal, with ECHO left out of the comparison when `but_echo`.
bool same_attributes(const termios &a, const termios &b, bool but_echo = false);
// Waits for the child to end; returns its wait status, or -1 on time-out (then kills it).
int wait_end(pid_t pid, int timeout_ms = 30000);

// Packet mode on a master side: with the terminal's EXTPROC flag set, every
// change of its attributes is reported there, whoever makes it.
void packet_mode(int master, bool on);
// In packet mode: reads from the master side, appending the data to the
// screen, until a change of the attributes is reported (true) or nothing more
// comes within the time (false). With no time, it looks only at what is there.
bool attributes_changed(int master, screen &seen, int timeout_ms = 0);

// A passphrase no process image holds by chance: `length` random letters and digits from `seed`.
std::string distinctive(size_t length, unsigned seed);

} // namespace harness

#endif
