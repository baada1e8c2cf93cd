#include "platform/exit_now.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace printer_link {
namespace {

constexpr DWORD kEndingWaitMillis = 1000;

// Handles of the threads that said they end; never freed, as ExitNow may
// run while other threads still use it.
struct Ending {
  std::mutex mu;
  std::vector<HANDLE> threads;
};

Ending& ending() {
  static Ending* e = new Ending;
  return *e;
}

bool Gone(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

}  // namespace

void NoteThreadEnding() {
  HANDLE self;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                       GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0)) {
    return;
  }
  Ending& e = ending();
  std::lock_guard<std::mutex> lock(e.mu);
  // The threads already gone are dropped: the list holds only those
  // ending about now.
  std::erase_if(e.threads, [](HANDLE t) {
    if (!Gone(t)) return false;
    CloseHandle(t);
    return true;
  });
  try {
    e.threads.push_back(self);
  } catch (const std::bad_alloc&) {
    CloseHandle(self);
  }
}

// _exit() is ExitProcess(), which first ends the other threads wherever
// they are and then runs every DLL's detach code: one that needs a lock a
// cut-off thread held (the heap's, a socket library's) hangs the exit.
// TerminateProcess ends all threads together and runs none of it.
void ExitNow(int status) {
  Ending& e = ending();
  {
    // Held to the end: a thread noting itself now waits, rather than end.
    e.mu.lock();
    const ULONGLONG deadline = GetTickCount64() + kEndingWaitMillis;
    for (HANDLE t : e.threads) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      WaitForSingleObject(t, static_cast<DWORD>(deadline - now));
    }
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: the call ends this thread too
}

}  // namespace printer_link
