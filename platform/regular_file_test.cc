#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace printer_link {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  RegularFileTest() {
    // Unique per process too: CTest runs these cases side by side, and an
    // unseeded rand() gave every process the same folder.
    dir_ = fs::temp_directory_path() /
           ("regular_file_test_" + std::to_string(std::random_device{}()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  ~RegularFileTest() override { fs::remove_all(dir_); }

  // `name` as UTF-8, the form every caller passes.
  std::string PathOf(const std::u8string& name) {
    // u8string() gives UTF-8 on every OS, where string() would use the native narrow encoding on
    // Windows; the characters are copied because char8_t strings do not convert to std::string.
    std::u8string text = (dir_ / fs::path(name)).u8string();
    return std::string(text.begin(), text.end());
  }

  // Takes over the stream and closes it, so callers must not use it afterwards.
  static std::string ReadAll(std::FILE* file) {
    std::string text;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    std::fclose(file);
    return text;
  }

  fs::path dir_;
};

TEST_F(RegularFileTest, ReadsFilesWhateverLettersTheirPathHolds) {
  // The last name holds a character above U+FFFF, which takes two UTF-16 units on Windows.
  for (const std::u8string name :
       {u8"plain.gcode", u8"Teil \u00e4\u00f6\u00fc \u00df.gcode",
        u8"\u0434\u0435\u0442\u0430\u043b\u044c.gcode",
        u8"\u90e8\u54c1 \U0001F5A8.gcode"}) {
    const std::string path = PathOf(name);
    std::ofstream(dir_ / fs::path(name), std::ios::binary) << "G28\r\nG1\n";
    std::FILE* file = OpenRegularFile(path, 1000);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(ReadAll(file), "G28\r\nG1\n") << path;  // binary: no CR folding
  }
}

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileThatFits) {
  std::ofstream(dir_ / "ten", std::ios::binary) << "0123456789";
  fs::create_directories(dir_ / "folder");
  // The limit is inclusive: ten bytes open at 10 and not at 9. The path with a NUL would open
  // "ten" if it were cut at the NUL, so it must be refused outright.
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    bool opens;
  } cases[] = {
      {PathOf(u8"ten"), 10, true},
      {PathOf(u8"ten"), 9, false},  // one byte over the limit
      {PathOf(u8"ten"), 0, false},
      {PathOf(u8"missing"), 100, false},
      {PathOf(u8"folder"), 100, false},
      {"", 100, false},
      {PathOf(u8"ten") + std::string(1, '\0') + "x", 100, false},
      {"\xff\xfe.gcode", 100, false},  // not UTF-8
  };
  for (const Case& c : cases) {
    std::FILE* file = OpenRegularFile(c.path, c.max_bytes);
    EXPECT_EQ(file != nullptr, c.opens) << c.path << " limit " << c.max_bytes;
    if (file != nullptr) std::fclose(file);
  }
}

#ifndef _WIN32
TEST_F(RegularFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = PathOf(u8"pipe.gcode");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open would hang here for ever: nobody opens the other end.
  EXPECT_EQ(OpenRegularFile(fifo, 1000), nullptr);
}
#endif

// With the 512 MiB margin, 16 GiB leaves 15.5 GiB. The values one byte either side of the margin
// would expose an unsigned wrap to a huge limit.
TEST(LargestReadableFileTest, LeavesTheMarginToEverythingElse) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  EXPECT_EQ(LargestReadableFile(16 * kGiB), 16 * kGiB - kMemoryMarginBytes);
  EXPECT_EQ(LargestReadableFile(kMemoryMarginBytes + 1), 1u);
  EXPECT_EQ(LargestReadableFile(kMemoryMarginBytes), 0u);
  EXPECT_EQ(LargestReadableFile(kMemoryMarginBytes - 1), 0u);
  // Memory the OS does not report is no reason to refuse a file.
  EXPECT_EQ(LargestReadableFile(0), std::numeric_limits<std::uint64_t>::max());
}

TEST(PhysicalMemoryBytesTest, ReportsTheMachinesMemory) {
  // Every machine this runs on has more than the margin and less than 1 PiB.
  const std::uint64_t bytes = PhysicalMemoryBytes();
  // Also fails when the OS reports nothing, since that comes back as 0.
  EXPECT_GT(bytes, kMemoryMarginBytes);
  EXPECT_LT(bytes, std::uint64_t{1} << 50);
}

}  // namespace
}  // namespace printer_link
