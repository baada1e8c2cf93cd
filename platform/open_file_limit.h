// How many descriptors the process may hold open. Every connection holds
// one, and the service has no read time limit, so a low soft limit lets a
// few hundred idle clients shut everyone else out. One implementation per OS
// (open_file_limit_posix.cc, open_file_limit_win32.cc).
#ifndef PRINTER_LINK_PLATFORM_OPEN_FILE_LIMIT_H_
#define PRINTER_LINK_PLATFORM_OPEN_FILE_LIMIT_H_

namespace printer_link {

// Raises the soft limit on open files to the hard limit, where the OS lets a
// process do so. Windows has no such limit on sockets: nothing to raise.
// Failures leave the limit as it was.
void RaiseOpenFileLimit();

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_OPEN_FILE_LIMIT_H_
