// Large blocks of memory straight from the OS, for stores of hundreds of MB:
// aligned so that the OS may back them with large pages (one page fault per
// 2 MiB instead of per 4 KiB), and given back to the OS as soon as freed.
// One implementation per OS (page_memory_posix.cc, page_memory_win32.cc).
#ifndef PRINTER_LINK_PLATFORM_PAGE_MEMORY_H_
#define PRINTER_LINK_PLATFORM_PAGE_MEMORY_H_

#include <cstddef>

namespace printer_link {

// The large page size: blocks are aligned to it, and a block that is a
// multiple of it can be covered by large pages whole.
inline constexpr std::size_t kPageBlockBytes = std::size_t{1} << 21;

// Returns a block of `bytes` (> 0), aligned to kPageBlockBytes where the OS
// allows, or nullptr when the OS has no memory for it. Its pages are faulted
// in on first touch.
void* AllocatePages(std::size_t bytes);

// Gives back `block`, which AllocatePages returned for the same `bytes`.
void FreePages(void* block, std::size_t bytes);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_PAGE_MEMORY_H_
