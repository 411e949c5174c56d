// SPDX-License-Identifier: MIT
// Drives the real hashpass binary through pipes and pseudo-terminals, and
// asks the crypt library what it makes of the result.
#ifndef HASHPASS_TESTS_HARNESS_H
#define HASHPASS_TESTS_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <functional>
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
// The same, as one line for a shell, each word quoted.
std::string command_line();
// A word quoted for any of the shells the tests run: POSIX shells and fish.
std::string quoted(const std::string &word);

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
// Whether `hash` is a hash of `phrase`, as the crypt library judges it. An
// empty hash fails: the library makes "" of an empty setting, so comparing
// crypt_of(phrase, hash) with hash alone would pass when nothing was printed.
testing::AssertionResult verifies(const std::string &phrase, const std::string &hash);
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

// A child on a pseudo-terminal. The handle owns what it started: the master
// side, the child (the session leader of the terminal), the read end of the
// pipe that takes the child's standard output when that was asked for (-1
// otherwise), and the terminal's other side when the test holds it open.
// Whatever a test does or fails to do, the destructor closes them all and
// kills and reaps the child and its process group. `seen` is what the program
// has shown so far, on the pipe when its output goes there.
struct terminal_run {
    int master = -1;
    pid_t pid = -1;
    int output = -1;
    int held = -1;
    screen seen;
    bool ready = false;  // start_at_prompt saw the prompt and echo off in time

    terminal_run() = default;
    terminal_run(terminal_run &&other) noexcept;
    terminal_run &operator=(terminal_run &&other) noexcept;
    ~terminal_run();
    // Closes, kills and reaps what the handle owns, as its destructor does.
    void reset();
    // Where the program's output arrives: the pipe, or else the terminal.
    int shows() const { return output >= 0 ? output : master; }
    // Waits for the child to end and reaps it: its wait status, or -1 when
    // the time is up (it is killed then).
    int wait(int timeout_ms = 30000);
};

struct terminal_options {
    std::vector<std::string> env;  // NAME=value, added to the environment
    std::vector<int> ignored;      // signals ignored, as a caller may have set
    std::vector<int> pending;      // signals blocked and raised before the exec, so they wait there
    bool output_to_pipe = false;   // standard output to a pipe, not the terminal
    bool output_to_other_terminal = false;  // standard output to a second pseudo-terminal; `output` is its master
    bool controlling = true;       // the terminal is the child's controlling terminal
    bool core_files = false;       // a crash may write a core file
    std::string directory;         // where it runs; the test's own when empty
    int timeout_ms = 20000;        // for start_at_prompt's waits
};

// A run whose standard input and output are pipes that the test writes and
// reads as it goes, owned as terminal_run owns its child.
struct piped_run {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    screen seen;

    piped_run() = default;
    piped_run(piped_run &&other) noexcept;
    piped_run &operator=(piped_run &&) = delete;
    ~piped_run();
    int wait(int timeout_ms = 30000);
};
// `waiting` is in the input pipe before the program starts; a nonblocking
// pipe makes its read fail (EAGAIN) once that is read, with the pipe still open.
piped_run start_piped(const std::vector<std::string> &argv, const std::string &waiting = "",
                      bool nonblocking = false);

// The attributes a new pseudo-terminal starts with.
termios fresh_attributes();
// Starts argv as the session leader of a new pseudo-terminal with the given attributes.
terminal_run start_on_terminal(const std::vector<std::string> &argv, const termios &attrs,
                               const terminal_options &options = {});
// The same, and returns once the prompt has been shown and the terminal's
// echo is off: `ready` says whether both happened in time.
terminal_run start_at_prompt(const std::vector<std::string> &argv, const termios &attrs,
                             const terminal_options &options = {});

// Starts argv on a new pseudo-terminal as a job under a small job-control
// parent that does what a shell does: it puts the job in its own process
// group, hands it the terminal (unless it starts in the background, as with
// `&`), takes the terminal back when the job stops, and on `fg` or `bg` (see
// job_command) continues it in the foreground or the background. The parent
// reports each change of the job's state as a line on `events`: "stopped N",
// "continued", "exited N" or "killed N", once it has done what it does for
// that change.
//
// With `line_editor`, the parent also sets the terminal as an interactive
// shell's line editor does: to its own mode (see line_editor_mode) while it
// waits at its prompt, that is before it starts the job in the background and
// whenever the job stops, and back to `attrs` before it runs `fg`. It runs
// `bg` without leaving its own mode.
struct job_options {
    bool background = false;      // started with `&`
    bool output_to_pipe = false;  // standard output to a pipe, not the terminal
    bool packet_mode = false;     // the master side in packet mode from the start
    bool line_editor = false;
    bool restores_at_stop = false; // like bash: puts `attrs` back whenever the job stops
    std::string typed_ahead;      // typed at the terminal before the job starts
    std::vector<int> ignored;     // signals the job starts with ignored
    termios attrs = fresh_attributes();
    int timeout_ms = 20000;       // for start_job_at_prompt's waits
};
// The mode a line editor sets while it reads a command line: no canonical
// input, no echo, carriage return kept as it is.
termios line_editor_mode(const termios &attrs);

// The job, its parent and their terminal, owned as terminal_run owns its child:
// the destructor kills the job's process group, closes the descriptors (the
// parent ends when its commands are closed) and reaps the parent.
struct job_run {
    int master = -1;
    pid_t pid = -1;     // the job
    pid_t parent = -1;  // its job-control parent, a child of the test
    int events = -1;
    int control = -1;   // commands to the parent
    int output = -1;    // the job's standard output, when it goes to a pipe
    int held = -1;      // the terminal's other side, when the test holds it open
    bool ended = false; // the parent has reported the job's end
    screen seen;        // what the program has shown so far
    bool ready = false; // start_job_at_prompt saw the prompt and echo off in time

    job_run() = default;
    job_run(job_run &&other) noexcept;
    job_run &operator=(job_run &&) = delete;
    ~job_run();
    int shows() const { return output >= 0 ? output : master; }
};
job_run start_as_job(const std::vector<std::string> &argv, const job_options &options = {});
// The same, started in the foreground, and returns once the prompt has been
// shown and echo is off: `ready` says whether both happened in time.
job_run start_job_at_prompt(const std::vector<std::string> &argv, const job_options &options = {});
// "fg" or "bg", as a shell's commands.
void job_command(const job_run &job, const char *what);
// The next line from the job's parent, or "" when the time is up.
std::string next_event(job_run &job, int timeout_ms = 20000);

// The state a process or thread is in, from its stat file in /proc ('S'
// while it waits, as in a read; 'T' while it is stopped), or '?'.
char state_in(const std::string &stat_file);
// Waits until the process is stopped; false when the time is up.
bool wait_until_stopped(pid_t pid, int timeout_ms = 20000);

// Opens the terminal's other side and keeps it open in the test, so that what
// is pending on it outlives the program; returns it. The handle closes it.
int hold_terminal(int master);
// What the next reader of the terminal gets of the input that is pending
// there, read as a line editor reads it: non-canonical, without waiting for a
// line. A marker typed after it shows where it ends, so nothing depends on
// when the terminal has processed what was typed.
std::string pending_input(int master, int held);

// Reads from fd until `needle` appears in what arrives after the last match,
// or the time is up; true when found. Appends to the screen's text.
bool read_until(int fd, const std::string &needle, screen &seen, int timeout_ms = 20000);
// Reads until the result line has been shown in full, ending with `line_end`.
bool read_result_line(int fd, screen &seen, const char *line_end = "\r\n", int timeout_ms = 20000);
// Reads until the other side has closed it or the time is up.
void read_to_end(int fd, screen &seen, int timeout_ms = 20000);
void send(int master, const std::string &bytes);
termios attributes(int master);
// Polls until `there` says a state has changed as wanted; false when the
// time is up.
bool wait_for(const std::function<bool()> &there, int timeout_ms = 20000);
// Waits until the terminal's attributes are as wanted; false when the time is up.
bool wait_for_attributes(int master, const std::function<bool(const termios &)> &wanted, int timeout_ms = 20000);
// Waits until the terminal's ECHO flag is as wanted; false when the time is up.
bool wait_for_echo(int master, bool on, int timeout_ms = 20000);
// Echo off and canonical input: the program's read, not a line editor's.
bool reading_without_echo(const termios &t);
// Every attribute equal, with ECHO left out of the comparison when `but_echo`;
// else the first field that differs, with both values.
testing::AssertionResult same_attributes(const termios &a, const termios &b, bool but_echo = false);
// "SIGTERM", "SIGRTMIN+2" and the like.
std::string signal_name(int sig);
// How a process ended, from its wait status: "exited N", "killed by SIGNAME"
// (with ", core dumped" when it wrote a core image), "stopped by SIGNAME", or
// "did not end in time" for the -1 of a wait that timed out.
std::string how_it_ended(int wait_status);
// Waits for a child to end and reaps it; returns its wait status, or -1 on
// time-out (then it is killed and reaped).
int wait_end(pid_t pid, int timeout_ms = 30000);

// Packet mode on a master side: with the terminal's EXTPROC flag set, every
// change of its attributes is reported there, whoever makes it.
void packet_mode(int master, bool on);
// In packet mode: reads from the master side, appending the data to the
// screen, until a change of the attributes is reported (true) or nothing more
// comes within the time (false). With no time, it looks only at what is there.
bool attributes_changed(int master, screen &seen, int timeout_ms = 0);

// A folder of the test's own under the build tree, removed with all it holds
// when the handle goes. Nothing goes to the system's temporary folder, and
// what a killed test left behind is removed when the next folder is made.
struct temp_folder {
    std::string path;
    temp_folder();
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;
    ~temp_folder();
    std::string file(const std::string &name) const { return path + "/" + name; }
};
// Writes content to a file, replacing it; false when that cannot be done.
bool write_file(const std::string &path, const std::string &content);

// A passphrase no process image holds by chance: `length` random letters and digits from `seed`.
std::string distinctive(size_t length, unsigned seed);

} // namespace harness

#endif
