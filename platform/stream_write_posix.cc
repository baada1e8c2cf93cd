/*
 * Passes the bytes to a single write call, ignoring its result.
 */
#include "platform/stream_write.h"

#include <unistd.h>

namespace printer_link {

void WriteToStream(int fd, std::string_view bytes) {
  (void)!::write(fd, bytes.data(), bytes.size());
}

}  // namespace printer_link
