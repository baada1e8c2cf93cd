/*
 * Ends the process straight through _exit(), keeping no list of ending threads to wait for.
 */
#include "platform/exit_now.h"

#include <unistd.h>

namespace printer_link {

void ExitNow(int status) { _exit(status); }

void NoteThreadEnding() {}

}  // namespace printer_link
