// Ends the process at once with `status`, while other threads may still
// serve requests. One implementation per OS (exit_now_posix.cc,
// exit_now_win32.cc).
#ifndef PRINTER_LINK_PLATFORM_EXIT_NOW_H_
#define PRINTER_LINK_PLATFORM_EXIT_NOW_H_

namespace printer_link {

// Runs no destructors, exit handlers or library clean-up: a thread cut off
// mid-call may hold any lock, and clean-up that takes it would never end.
// Everything the service writes to its output is already written (one
// unbuffered write per line).
[[noreturn]] void ExitNow(int status);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_EXIT_NOW_H_
