/*
 * Maps a signal number to a fixed phrase through a switch on the platform's own constants, falling
 * back to the bare number. ExitStatusText in spawn.cpp builds its "signal: ..." texts from it.
 */
#include "signal_text.h"

#include <csignal>

namespace vmtools::utils {

std::string SignalText(int signal) {
  // macOS's names. The numbers differ between systems (SIGBUS is 7 on Linux, 10 on macOS),
  // the constants do not.
  // clang-format off
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/BPT trap";
    case SIGABRT: return "abort trap";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGBUS: return "bus error";
    case SIGSEGV: return "segmentation fault";
    case SIGSYS: return "bad system call";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGURG: return "urgent I/O condition";
    case SIGSTOP: return "suspended (signal)";
    case SIGTSTP: return "suspended";
    case SIGCONT: return "continued";
    case SIGCHLD: return "child exited";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    // Linux gives SIGPOLL this same number, so a case for it as well would be a duplicate label
    // and fail to compile.
    case SIGIO: return "I/O possible";
    case SIGXCPU: return "cputime limit exceeded";
    case SIGXFSZ: return "filesize limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window size changes";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
#ifdef SIGEMT
    // Not every platform defines this constant, so the case exists only where it does; elsewhere
    // the default branch answers.
    case SIGEMT: return "EMT trap";
#endif
#ifdef SIGINFO
    case SIGINFO: return "information request";
#endif
    // Linux's real-time signals end here, and so does 0, as "signal 0".
    default: return "signal " + std::to_string(signal);
  }
  // clang-format on
}

}  // namespace vmtools::utils
