// Ending the desktop application the way Linux asks a program to end: SIGTERM (log-out, shutdown,
// service managers), SIGINT (Ctrl-C in a terminal) and SIGHUP (the terminal closed) end it through
// the same exit as its own quit, with exit code 0: open dialogs answered as cancelled, the exit
// clean-up, the settings stores and the vault saved. The log says which signal it was
// ("ending on SIGTERM"). A second of these signals while that exit runs ends the process at once
// with 128 + the signal's number (a person pressing Ctrl-C twice means it); the process groups of
// the tracked children are killed first, and the children themselves die with the process. A
// signal that was ignored when the process started (nohup, a shell's background job) stays ignored.
//
// The handler only writes the signal's number to a pipe (or, the second time, kills and calls
// _exit): everything else happens on a thread that reads the pipe and asks the application to exit,
// which then runs on the main loop.
#pragma once

#include "shell/app.h"

namespace qm::lib {

// Once per process: the pipe, its reader and the handlers. A signal that comes before an
// application is attached waits for it.
void install_exit_signals();

// The application the signals end (replacing an earlier one). When a signal has come already, its
// exit is asked for now.
void exit_on_signals(shell::App& app);

}  // namespace qm::lib
