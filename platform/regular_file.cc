/*
 * Turns a physical memory size into a file size limit, comparing before subtracting so the
 * unsigned difference cannot wrap.
 */
#include "platform/regular_file.h"

#include <limits>

namespace printer_link {

std::uint64_t LargestReadableFile(std::uint64_t physical_bytes) {
  if (physical_bytes == 0) return std::numeric_limits<std::uint64_t>::max();
  return physical_bytes > kMemoryMarginBytes ? physical_bytes - kMemoryMarginBytes
                                             : 0;
}

}  // namespace printer_link
