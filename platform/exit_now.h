// Ends the process at once with `status`, while other threads may still
// serve requests. One implementation per OS (exit_now_posix.cc,
// exit_now_win32.cc).
#ifndef PRINTER_LINK_PLATFORM_EXIT_NOW_H_
#define PRINTER_LINK_PLATFORM_EXIT_NOW_H_

namespace printer_link {

// Runs no destructors, exit handlers or library clean-up: a thread cut off
// mid-call may hold any lock, and clean-up that takes it would never end.
// Everything the service writes to its output is already written (one
// unbuffered write per line). First waits, a second at most, for the
// threads that said they end to be gone.
[[noreturn]] void ExitNow(int status);

// Says that the calling thread is about to end, its work done. Under Wine a
// thread still ending as the process is ended can crash the process (the
// signal that ends it lands mid-teardown), so ExitNow waits for it on
// Windows; elsewhere nothing. Never fails: a thread it cannot note is not
// waited for.
void NoteThreadEnding();

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_EXIT_NOW_H_
