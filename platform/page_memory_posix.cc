#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace printer_link {

namespace {

std::size_t RoundUp(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) & ~(unit - 1);
}

std::size_t SmallPageBytes() {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

}  // namespace

void* AllocatePages(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  const std::size_t length = RoundUp(bytes, SmallPageBytes());
  // mmap aligns only to the small page: map one block more than needed and
  // unmap the parts before and after the aligned range.
  const std::size_t mapped = length + kPageBlockBytes;
  void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(map);
  const std::uintptr_t aligned = RoundUp(start, kPageBlockBytes);
  const std::size_t head = aligned - start;
  if (head > 0) munmap(map, head);
  if (mapped - head > length) {
    munmap(reinterpret_cast<char*>(aligned) + length, mapped - head - length);
  }
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Where the OS hands out large pages only on request, ask; a refusal is no
  // error, the block just keeps small pages.
  madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void FreePages(void* block, std::size_t bytes) {
  if (block != nullptr) munmap(block, RoundUp(bytes, SmallPageBytes()));
}

}  // namespace printer_link
