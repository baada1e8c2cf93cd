#include "platform/exit_now.h"

#include <windows.h>

#include <cstdlib>

namespace printer_link {

// _exit() is ExitProcess(), which first ends the other threads wherever
// they are and then runs every DLL's detach code: one that needs a lock a
// cut-off thread held (the heap's, a socket library's) hangs the exit.
// TerminateProcess ends all threads together and runs none of it.
void ExitNow(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: the call ends this thread too
}

}  // namespace printer_link
