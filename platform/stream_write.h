// Writing to the process's standard streams.
#ifndef PRINTER_LINK_PLATFORM_STREAM_WRITE_H_
#define PRINTER_LINK_PLATFORM_STREAM_WRITE_H_

#include <string_view>

namespace printer_link {

// Writes `bytes` to file descriptor `fd` (1: standard output, 2: standard
// error) in one unbuffered write call, so that lines written by different
// threads never mix. Failures are ignored: there is nowhere to report them.
void WriteToStream(int fd, std::string_view bytes);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_STREAM_WRITE_H_
