// Opening files named by a caller (the G-code path from a request, the
// message catalogue) for reading.
#ifndef PRINTER_LINK_PLATFORM_REGULAR_FILE_H_
#define PRINTER_LINK_PLATFORM_REGULAR_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace printer_link {

// What the OS and the rest of the program keep for themselves out of the
// physical memory; a file is only taken in when it fits in the remainder.
inline constexpr std::uint64_t kMemoryMarginBytes = std::uint64_t{512} << 20;

// Opens `path` (UTF-8 on every OS) for binary reads when it names a regular
// file of at most `max_bytes`. The open never blocks: a FIFO, a device or a
// directory is refused at once, as is anything larger, before a byte is
// read. Returns null on any failure; close the stream with fclose. Stores
// the file's size at the open in *size when given: a file that another
// program keeps appending to is read up to there, not for ever.
std::FILE* OpenRegularFile(const std::string& path, std::uint64_t max_bytes,
                           std::uint64_t* size = nullptr);

// The physical memory of this computer as the OS reports it, in bytes; 0
// when the OS does not say.
std::uint64_t PhysicalMemoryBytes();

// The largest file worth reading into memory here: the physical memory
// less kMemoryMarginBytes (0 when there is no more than that), or no limit
// when the OS does not report its memory.
std::uint64_t LargestReadableFile(std::uint64_t physical_bytes);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_REGULAR_FILE_H_
