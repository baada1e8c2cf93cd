#include "platform/page_memory.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

// The process's mapped address space in kB, or -1 where it is not known.
long long MappedKilobytes() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  std::string name;
  while (status >> name) {
    if (name == "VmSize:") {
      long long kb = -1;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 20, '\n');
  }
#endif
  return -1;
}

// Sizes off the page and block grain, where trimming an aligned range out of
// a larger reservation goes wrong first.
TEST(PageMemoryTest, BlocksAreAlignedWritableAndGivenBackWhole) {
  const std::size_t sizes[] = {1,
                               4095,
                               4097,
                               kPageBlockBytes,
                               kPageBlockBytes + 1,
                               5 * kPageBlockBytes + 123};
  const long long before = MappedKilobytes();
  for (int round = 0; round < 20; ++round) {
    for (std::size_t bytes : sizes) {
      char* block = static_cast<char*>(AllocatePages(bytes));
      ASSERT_NE(block, nullptr) << bytes;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kPageBlockBytes, 0u)
          << bytes;
      std::memset(block, 0x5A, bytes);
      EXPECT_EQ(block[0], 0x5A);
      EXPECT_EQ(block[bytes - 1], 0x5A);
      FreePages(block, bytes);
    }
  }
  if (before >= 0) {
    // Anything left mapped by the rounds would show here 20 times over.
    EXPECT_EQ(MappedKilobytes(), before);
  }
}

TEST(PageMemoryTest, RefusesAnEmptyOrImpossibleBlock) {
  EXPECT_EQ(AllocatePages(0), nullptr);
  EXPECT_EQ(AllocatePages(SIZE_MAX - 4096), nullptr);
}

}  // namespace
}  // namespace printer_link
