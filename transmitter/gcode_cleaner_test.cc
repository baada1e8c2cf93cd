#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/status_capture.h"
#include "transmitter/serial_file_transmitter.h"
#include "transmitter/unicode_space.h"

namespace printer_link {
namespace {

class CleanGCodeFileTest : public ::testing::Test {
 protected:
  CleanGCodeFileTest() : t_(capture_.Options()) {
    std::string pattern = ::testing::TempDir() + "gcode_cleaner_XXXXXX";
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~CleanGCodeFileTest() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes `bytes` into a fresh file and points the transmitter at it.
  void UseFile(const std::string& bytes) {
    ASSERT_FALSE(dir_.empty());
    t_.GCodeFilePath = dir_ + "/print.gcode";
    std::ofstream(t_.GCodeFilePath, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < t_.CleanedGCodeLines.size(); ++i) {
      lines.emplace_back(t_.CleanedGCodeLines.Line(i));
    }
    return lines;
  }

  StatusCapture capture_;
  SerialFileTransmitter t_;
  std::string dir_;
};

struct LineCase {
  const char* name;
  std::string file;
  std::vector<std::string> lines;
};

TEST_F(CleanGCodeFileTest, CleansEachKindOfLine) {
  const LineCase cases[] = {
      {"line feed", "G28\n", {"G28\n"}},
      {"carriage return and line feed", "G28\r\n", {"G28\n"}},
      {"blanks kept without comment", "  G1 X5  \n", {"  G1 X5  \n"}},
      {"blanks trimmed with comment", "  G1 X5 ;move\n", {"G1 X5\n"}},
      {"comment only", ";comment\n", {}},
      {"blanks then comment", "   ; comment\r\n", {}},
      {"only blanks", "   \n", {"   \n"}},
      {"only a tab", "\t\r\n", {"\t\n"}},
      {"empty and lone carriage return", "\n\r\n\n", {}},
      {"message holding a semicolon", "M117 Hi there ; friend\n",
       {"M117 Hi there\n"}},
      {"first semicolon decides", "G1;a;b\n", {"G1\n"}},
      {"two carriage returns", "G28\r\r\n", {"G28\r\n"}},
      {"carriage return inside a line", "G1\rG2\n", {"G1\rG2\n"}},
      {"carriage returns only: one line", "G1\rG2\r", {"G1\rG2\n"}},
      {"parentheses are not comments", "G1 (fast) X5\n", {"G1 (fast) X5\n"}},
      {"last line without line feed", "G1\nG2", {"G1\n", "G2\n"}},
      {"final lone carriage return", "G1\nG2\r", {"G1\n", "G2\n"}},
      {"final two carriage returns", "G2\r\r", {"G2\r\n"}},
      {"ascii controls trimmed", "\t\v\fG1\t\v\f\r;x\n", {"G1\n"}},
      {"no-break space trimmed", "\xC2\xA0G1\xC2\xA0;x\n", {"G1\n"}},
      {"ideographic space trimmed", "\xE3\x80\x80G1\xE3\x80\x80;x\n",
       {"G1\n"}},
      {"next line character trimmed", "G1\xC2\x85;x\n", {"G1\n"}},
      {"unicode space kept without comment", "G1\xC2\xA0\n",
       {"G1\xC2\xA0\n"}},
      {"unicode space alone before comment", "\xE2\x80\x83 ;x\n", {}},
      {"invalid utf-8 kept byte for byte", "G1 \xFF\xFE\x80\n",
       {"G1 \xFF\xFE\x80\n"}},
      {"stray continuation bytes are not space", "\x85G1\xA0;x\n",
       {"\x85G1\xA0\n"}},
      {"zero-width space is not white space", "G1\xE2\x80\x8B;x\n",
       {"G1\xE2\x80\x8B\n"}},
      {"mixed file",
       "; header\r\nG28\r\n\r\nG1 X1 ; go\nM104 S200\n  \n;end",
       {"G28\n", "G1 X1\n", "M104 S200\n", "  \n"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    t_.CleanedGCodeLines.Clear();
    t_.GCodeNumberOfLines = -1;
    UseFile(c.file);
    EXPECT_TRUE(t_.CleanGCodeFile());
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(t_.GCodeNumberOfLines, static_cast<std::int64_t>(c.lines.size()));
  }
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_EQ(capture_.Out(), "");
}

// Many lines in mixed endings, with lines at the length limit, so that lines
// cross every read boundary; each entry is known by how the file was built.
TEST_F(CleanGCodeFileTest, LargeFileMatchesLineByLine) {
  std::string file;
  std::vector<std::string> expected;
  for (int i = 0; file.size() < (std::size_t{5} << 20); ++i) {
    std::string code = "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 97);
    switch (i % 7) {
      case 0: file += code + "\r\n"; expected.push_back(code + "\n"); break;
      case 1: file += code + " ; move " + std::to_string(i) + "\n";
              expected.push_back(code + "\n"); break;
      case 2: file += ";TYPE:comment only\r\n"; break;
      case 3: file += "\n"; break;
      case 4:
        if (i % 1001 == 4) {  // now and then a line of the longest kind
          std::string longest(65535, 'x');
          file += longest + "\n";
          expected.push_back(longest + "\n");
          break;
        }
        [[fallthrough]];
      default: file += code + "\n"; expected.push_back(code + "\n");
    }
  }
  UseFile(file);
  ASSERT_TRUE(t_.CleanGCodeFile());
  ASSERT_EQ(t_.GCodeNumberOfLines, static_cast<std::int64_t>(expected.size()));
  const std::vector<std::string> lines = Lines();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(lines[i], expected[i]) << "entry " << i;
  }
}

TEST_F(CleanGCodeFileTest, CarriageReturnEndingsGiveTheSameLines) {
  const std::string lf = "G28\n  G1 X5  \nG1 Y2 ; c\n;only\n\n   \nM84";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  UseFile(lf);
  ASSERT_TRUE(t_.CleanGCodeFile());
  const std::vector<std::string> from_lf = Lines();
  t_.CleanedGCodeLines.Clear();
  UseFile(crlf);
  ASSERT_TRUE(t_.CleanGCodeFile());
  EXPECT_EQ(Lines(), from_lf);
  EXPECT_EQ(from_lf.size(), 5u);
}

TEST_F(CleanGCodeFileTest, OnlyCommentsAndBlankLinesGiveNoLines) {
  UseFile("; a\n\n   ;b\r\n\r\n;c");
  t_.GCodeNumberOfLines = 9;
  EXPECT_TRUE(t_.CleanGCodeFile());
  EXPECT_TRUE(t_.CleanedGCodeLines.empty());
  EXPECT_EQ(t_.GCodeNumberOfLines, 0);
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(CleanGCodeFileTest, AppendsAndCountsTheWholeList) {
  t_.CleanedGCodeLines.Append("M110");
  UseFile("G1\nG2\n");
  EXPECT_TRUE(t_.CleanGCodeFile());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"M110\n", "G1\n", "G2\n"}));
  EXPECT_EQ(t_.GCodeNumberOfLines, 3);
}

TEST_F(CleanGCodeFileTest, EmptyFileLeavesPendingCancelSet) {
  UseFile("");
  t_.IsCanceled = true;
  EXPECT_TRUE(t_.CleanGCodeFile());
  EXPECT_EQ(t_.GCodeNumberOfLines, 0);
  EXPECT_TRUE(t_.IsCanceled);
}

TEST_F(CleanGCodeFileTest, PendingCancelEndsAtFirstLine) {
  // Even a line that would be skipped is a line before which the flag counts.
  for (const std::string file : {"G28\nG1 X5\n", "\n", "\r", ";c\nG1\n"}) {
    SCOPED_TRACE(file);
    t_.CleanedGCodeLines.Clear();
    t_.CleanedGCodeLines.Append("M110");
    t_.GCodeNumberOfLines = 7;
    t_.IsCanceled = true;
    UseFile(file);
    EXPECT_FALSE(t_.CleanGCodeFile());
    EXPECT_FALSE(t_.IsCanceled);
    EXPECT_TRUE(t_.CleanedGCodeLines.empty());
    EXPECT_EQ(t_.GCodeNumberOfLines, 7);
  }
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_EQ(capture_.Out(), "PM4\nPM4\nPM4\nPM4\n");
}

// The file arrives through a pipe, and the cancel is raised before its last
// line is written, so it must be seen after lines were already kept.
TEST_F(CleanGCodeFileTest, CancelDuringReadingEmptiesTheList) {
  ASSERT_FALSE(dir_.empty());
  t_.GCodeFilePath = dir_ + "/cancelled.gcode";
  {
    std::ofstream out(t_.GCodeFilePath, std::ios::binary);
    for (int i = 0; i < 200000; ++i) out << "G1 X" << i << "\n";
  }
  // The flag is looked at before each line, so a cancel that is already
  // set is seen at the first line, as one set mid-file is at the next. (A
  // FIFO fed by a writer thread no longer serves here: it is refused.)
  t_.IsCanceled = true;
  bool result = t_.CleanGCodeFile();
  EXPECT_FALSE(result);
  EXPECT_FALSE(t_.IsCanceled);
  EXPECT_TRUE(t_.CleanedGCodeLines.empty());
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_EQ(capture_.Out(), "PM4\n");
}

// Another program appending to the file as fast as it can (`yes > file`):
// the read ends at the size the file had when it was opened.
TEST_F(CleanGCodeFileTest, AFileThatGrowsIsReadUpToItsSizeAtTheOpen) {
  ASSERT_FALSE(dir_.empty());
  t_.GCodeFilePath = dir_ + "/growing.gcode";
  std::string start;
  for (int i = 0; i < 1000; ++i) start += "G1 X" + std::to_string(i) + "\n";
  std::ofstream(t_.GCodeFilePath, std::ios::binary) << start;
  std::atomic<bool> read_done = false;
  std::atomic<bool> gave_up = false;
  std::thread writer([&] {
    std::ofstream out(t_.GCodeFilePath, std::ios::binary | std::ios::app);
    const std::string block(4096, 'y');
    // Ends on its own only when the read never does.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!read_done) {
      out << block << "\n" << std::flush;
      if (std::chrono::steady_clock::now() > give_up) {
        gave_up = true;
        break;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // growing now
  EXPECT_TRUE(t_.CleanGCodeFile());
  read_done = true;
  writer.join();
  EXPECT_FALSE(gave_up) << "the read followed the file as it grew";
  ASSERT_GE(t_.CleanedGCodeLines.size(), 1000u);
  EXPECT_EQ(t_.CleanedGCodeLines.Line(999), "G1 X999\n");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(CleanGCodeFileTest, AFifoIsRefusedAtOnceWithPE2) {
  ASSERT_FALSE(dir_.empty());
  t_.GCodeFilePath = dir_ + "/pipe.gcode";
  ASSERT_EQ(mkfifo(t_.GCodeFilePath.c_str(), 0600), 0);
  // No writer ever comes: a blocking open would wait here for ever.
  EXPECT_FALSE(t_.CleanGCodeFile());
  EXPECT_EQ(capture_.Err(), "PE2\n");
  EXPECT_TRUE(t_.CleanedGCodeLines.empty());
}

TEST_F(CleanGCodeFileTest, LineLengthLimit) {
  struct Case {
    const char* name;
    std::string line;  // the last line of the file, ending included
    bool accepted;
  };
  const Case cases[] = {
      {"65536 bytes with line feed", std::string(65535, 'a') + "\n", true},
      {"carriage return counts", std::string(65534, 'a') + "\r\n", true},
      {"65535 bytes without line feed", std::string(65535, 'a'), true},
      {"65537 bytes with line feed", std::string(65536, 'a') + "\n", false},
      {"65537 bytes with carriage return", std::string(65535, 'a') + "\r\n",
       false},
      {"65536 bytes without line feed", std::string(65536, 'a'), false},
      {"far too long", std::string(3 << 20, 'a') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t reported_before = capture_.Err().size();
    t_.CleanedGCodeLines.Clear();
    t_.GCodeNumberOfLines = 7;
    UseFile("G28\nG1 X5\n" + c.line);
    EXPECT_EQ(t_.CleanGCodeFile(), c.accepted);
    if (c.accepted) {
      ASSERT_EQ(t_.CleanedGCodeLines.size(), 3u);
      std::string expected = c.line;
      if (expected.back() == '\n') expected.pop_back();
      if (expected.back() == '\r') expected.pop_back();
      EXPECT_EQ(t_.CleanedGCodeLines.Line(2), expected + "\n");
      EXPECT_EQ(t_.GCodeNumberOfLines, 3);
    } else {
      EXPECT_TRUE(t_.CleanedGCodeLines.empty());
      EXPECT_EQ(t_.GCodeNumberOfLines, 7);
    }
    EXPECT_EQ(capture_.Err().substr(reported_before),
              c.accepted ? "" : "PE2\n");
  }
}

TEST_F(CleanGCodeFileTest, UnopenableFileReportsAndChangesNothing) {
  UseFile("G28\n");
  const std::string existing = t_.GCodeFilePath;
  for (const std::string& path :
       {std::string(), dir_ + "/missing.gcode",
        existing + std::string(1, '\0') + "junk"}) {
    SCOPED_TRACE(path);
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());
    t.CleanedGCodeLines.Append("M110");
    t.GCodeNumberOfLines = 7;
    t.IsCanceled = true;
    t.GCodeFilePath = path;
    EXPECT_FALSE(t.CleanGCodeFile());
    EXPECT_EQ(capture.Err(), "PE2\n");
    EXPECT_EQ(capture.Out(), "");
    EXPECT_EQ(t.CleanedGCodeLines.size(), 1u);
    EXPECT_EQ(t.GCodeNumberOfLines, 7);
    EXPECT_TRUE(t.IsCanceled);
  }
}

// Past the memory the process may have, the file is refused, not half kept.
TEST_F(CleanGCodeFileTest, FileBeyondMemoryIsRefused) {
  ASSERT_FALSE(dir_.empty());
  t_.GCodeFilePath = dir_ + "/huge.gcode";
  {
    std::ofstream out(t_.GCodeFilePath, std::ios::binary);
    for (int i = 0; i < 2000000; ++i) out << "G1 X1 Y1\n";  // 18 MB
  }
  // Runs in a fresh child process, so that no memory freed by earlier tests
  // is at hand, with its address space capped first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto clean_with_little_memory = [this] {
    std::ifstream status("/proc/self/status");
    std::string field;
    rlim_t size_kib = 0;
    while (status >> field && field != "VmSize:") {}
    status >> size_kib;
    rlimit cap;
    cap.rlim_cur = cap.rlim_max = (size_kib + 8 * 1024) * 1024;  // 8 MB spare
    setrlimit(RLIMIT_AS, &cap);
    const bool cleaned = t_.CleanGCodeFile();
    const bool refused = !cleaned && t_.CleanedGCodeLines.empty() &&
                         capture_.Err() == "PE2\n";
    std::filesystem::remove_all(dir_);  // _exit skips the fixture's cleanup
    _exit(refused ? 0 : 1);
  };
  EXPECT_EXIT(clean_with_little_memory(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CleanGCodeFileTest, UnreadableFileIsRefused) {
  t_.GCodeFilePath = dir_;  // opens on some systems, but cannot be read
  EXPECT_FALSE(t_.CleanGCodeFile());
  EXPECT_EQ(capture_.Err(), "PE2\n");
}

// The cleaning rules written as plainly as they can be, line by line, for the
// differential test below: the file's lines, or nothing where a line is too
// long and the file is refused.
std::optional<std::vector<std::string>> ReferenceClean(std::string_view file) {
  constexpr std::size_t kMaxLineBytes = 65535;
  std::vector<std::string> kept;
  while (!file.empty()) {
    const std::size_t feed = file.find('\n');
    std::string_view line = file.substr(0, feed);
    file.remove_prefix(feed == std::string_view::npos ? file.size() : feed + 1);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t semicolon = line.find(';');
    if (semicolon != std::string_view::npos) {
      line = TrimUnicodeSpace(line.substr(0, semicolon));
    }
    if (!line.empty()) kept.push_back(std::string(line) + "\n");
  }
  return kept;
}

// Random files, built from the bytes that matter to the rules, must clean as
// the reference does. They exceed one read, so lines cross read boundaries,
// and their line lengths are drawn around the scan's 64-byte blocks and the
// line limit.
TEST_F(CleanGCodeFileTest, RandomFilesMatchTheReference) {
  struct Shape {
    const char* name;
    std::size_t min_line, max_line;  // line length before its ending
    std::size_t file_bytes;
    bool one_line_too_long;          // one line just past the limit
  };
  const Shape shapes[] = {
      {"short lines", 0, 80, 5 << 19, false},
      {"lines around a block", 60, 132, 5 << 19, false},
      {"lines near the limit", 65000, 65535, 5 << 19, false},
      {"mixed lengths", 0, 65535, 5 << 19, false},
      {"one line over the limit", 0, 200, 5 << 19, true},
  };
  // Carriage returns, white space of each UTF-8 width, a zero-width space,
  // bytes that are not UTF-8, a NUL, and G-code text.
  const std::vector<std::string> pieces = {
      "\r", " ", "\t", "\v", "\f", "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80",
      "\xE2\x80\x8B", "\xFF", "\x80", std::string(1, '\0'), "G1", " X5.2", "M117"};
  for (const Shape& shape : shapes) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
      std::mt19937_64 random(seed);
      auto below = [&random](std::size_t n) {
        return static_cast<std::size_t>(random() % n);
      };
      std::string file;
      const std::size_t long_line_at = below(shape.file_bytes);
      bool long_line_written = false;
      while (file.size() < shape.file_bytes) {
        // `length` counts every byte before the line feed, carriage returns
        // of the ending included.
        std::size_t length =
            shape.min_line + below(shape.max_line - shape.min_line + 1);
        if (shape.one_line_too_long && !long_line_written &&
            file.size() >= long_line_at) {
          length = 65536;
          long_line_written = true;
        }
        const std::size_t returns = std::min<std::size_t>(below(3), length);
        std::string line;
        while (line.size() < length - returns) {
          // Mostly letters, so that the pieces do not crowd every line.
          if (below(4) == 0) {
            line += pieces[below(pieces.size())];
          } else {
            line += static_cast<char>('A' + below(26));
          }
        }
        line.resize(length - returns);
        // Half the lines hold a comment, now and then two.
        for (std::size_t i = below(4); !line.empty() && i < 2; ++i) {
          line[below(line.size())] = ';';
        }
        file += line + std::string(returns, '\r') + "\n";
      }
      if (below(2) == 0) file.pop_back();  // a last line without a line feed
      const auto expected = ReferenceClean(file);
      ASSERT_EQ(expected.has_value(), !shape.one_line_too_long);

      t_.CleanedGCodeLines.Clear();
      UseFile(file);
      const std::size_t reported_before = capture_.Err().size();
      EXPECT_EQ(t_.CleanGCodeFile(), expected.has_value());
      if (expected.has_value()) {
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), expected->size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
          ASSERT_EQ(lines[i], (*expected)[i]) << "entry " << i;
        }
      } else {
        EXPECT_TRUE(t_.CleanedGCodeLines.empty());
        EXPECT_EQ(capture_.Err().substr(reported_before), "PE2\n");
      }
    }
  }
}

}  // namespace
}  // namespace printer_link
