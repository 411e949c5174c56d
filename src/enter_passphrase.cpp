#include "enter_passphrase.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals a user or the system may send while echo is off. The first four
// end the process, the last three stop it until it is continued.
constexpr int guarded_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t guarded_count = sizeof guarded_signals / sizeof guarded_signals[0];

// The terminal as it was found and as it is during the read, and what each
// guarded signal did before, so that all of it can be put back.
struct echo_guard {
    termios saved;
    termios working;
    struct sigaction previous[guarded_count];
    bool handled[guarded_count];
};

bool switch_echo_off(echo_guard &guard);
void restore_echo(echo_guard &guard);

} // namespace

char *enter_passphrase(char (&entry)[entry_size])
{
    // Unbuffered, so that the stream keeps no copy of the passphrase in a
    // buffer of its own, and whatever follows the line stays unread.
    (void)setvbuf(stdin, nullptr, _IONBF, 0);

    (void)fputs("Enter password (not echoed): ", stdout);
    // The prompt must be on the screen before the read waits for the user.
    (void)fflush(stdout);

    echo_guard guard;
    const bool echo_is_off = switch_echo_off(guard);
    char *line = fgets(entry, static_cast<int>(entry_size), stdin);
    if (echo_is_off)
        restore_echo(guard);

    // The user's line feed was not echoed; this one moves the output on.
    (void)putchar('\n');
    (void)fflush(stdout);

    if (line == nullptr)
        return nullptr;
    return take_passphrase(line);
}

char *take_passphrase(char *line)
{
    // fgets stores at most one line feed, at the end, so the first token is
    // the line without it; a line of nothing but a line feed has no token.
    char *position = nullptr;
    return strtok_r(line, "\n", &position);
}

namespace {

// The guard a signal handler works from; set only while echo is off.
echo_guard *volatile active_guard = nullptr;

void guarded_set(sigset_t *set)
{
    (void)sigemptyset(set);
    for (int sig : guarded_signals)
        (void)sigaddset(set, sig);
}

void on_guarded_signal(int sig);

struct sigaction guarded_action()
{
    struct sigaction action {};
    action.sa_handler = on_guarded_signal;
    // One guarded signal at a time; a read it interrupted goes on afterwards.
    guarded_set(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return action;
}

// Switches echo off on standard input, changing nothing else. False, with the
// terminal untouched, when standard input is not a terminal: then there are
// no attributes to apply or to restore.
bool switch_echo_off(echo_guard &guard)
{
    if (tcgetattr(STDIN_FILENO, &guard.working) != 0)
        return false;
    guard.saved = guard.working;
    guard.working.c_lflag &= ~static_cast<tcflag_t>(ECHO);

    // With the guarded signals held back, no signal can find echo off and
    // no handler in place, or a handler in place with no guard to work from.
    sigset_t guarded;
    sigset_t before;
    guarded_set(&guarded);
    (void)sigprocmask(SIG_BLOCK, &guarded, &before);
    active_guard = &guard;
    const struct sigaction action = guarded_action();
    for (size_t i = 0; i < guarded_count; ++i) {
        guard.handled[i] = false;
        if (sigaction(guarded_signals[i], nullptr, &guard.previous[i]) != 0)
            continue;
        // A signal the caller chose to ignore stays ignored.
        if (guard.previous[i].sa_handler == SIG_IGN)
            continue;
        guard.handled[i] = sigaction(guarded_signals[i], &action, nullptr) == 0;
    }
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.working);
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return true;
}

// Puts the terminal back before the signal takes its default effect, so that
// neither the death nor the stop of the process leaves the user's typing
// hidden. A stopped process that is continued switches echo off again before
// the read goes on, so nothing typed after it is shown. Only async-signal-safe
// calls here.
void on_guarded_signal(int sig)
{
    const int saved_errno = errno;
    echo_guard *guard = active_guard;
    if (guard != nullptr)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard->saved);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(sig, &default_action, nullptr);

    sigset_t just_this;
    (void)sigemptyset(&just_this);
    (void)sigaddset(&just_this, sig);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // The four ending signals do not come back from here.
    (void)raise(sig);

    // Continued after a stop.
    (void)sigprocmask(SIG_BLOCK, &just_this, nullptr);
    const struct sigaction action = guarded_action();
    (void)sigaction(sig, &action, nullptr);
    if (guard != nullptr)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard->working);
    errno = saved_errno;
}

// Puts back the terminal and the signal dispositions that switch_echo_off found.
void restore_echo(echo_guard &guard)
{
    // Held back again: a stop signal that came between the two steps would
    // switch echo off once more when the process is continued.
    sigset_t guarded;
    sigset_t before;
    guarded_set(&guarded);
    (void)sigprocmask(SIG_BLOCK, &guarded, &before);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &guard.saved);
    for (size_t i = 0; i < guarded_count; ++i) {
        if (guard.handled[i])
            (void)sigaction(guarded_signals[i], &guard.previous[i], nullptr);
    }
    active_guard = nullptr;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
