#include "platform/page_memory.h"

#include <windows.h>

#include <cstdint>

namespace printer_link {

// VirtualAlloc aligns to the allocation granularity (64 KiB) only; large
// pages need a privilege ordinary users lack, so blocks keep small pages and
// the alignment comes from reserving one block more and keeping the aligned
// part of it.
void* AllocatePages(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* reserved = VirtualAlloc(nullptr, bytes + kPageBlockBytes,
                                  MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr) return nullptr;
    const std::uintptr_t aligned =
        (reinterpret_cast<std::uintptr_t>(reserved) + kPageBlockBytes - 1) &
        ~std::uintptr_t{kPageBlockBytes - 1};
    // A reservation can only be released whole: release it and reserve the
    // aligned range alone, which another thread may take in between.
    VirtualFree(reserved, 0, MEM_RELEASE);
    void* block = VirtualAlloc(reinterpret_cast<void*>(aligned), bytes,
                               MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block != nullptr) return block;
  }
  // Alignment only speeds things up; unaligned memory still works.
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* block, std::size_t /*bytes*/) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace printer_link
