#include "platform/line_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

// A port that hands out scripted chunks, one per Read, then fails.
class ScriptedPort : public SerialPort {
 public:
  explicit ScriptedPort(std::vector<std::string> chunks)
      : chunks_(chunks.begin(), chunks.end()) {}
  bool Write(std::string_view) override { return true; }
  bool WriteDiscardingEarlierInput(std::string_view) override { return true; }
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      std::chrono::milliseconds) override {
    ++reads;
    if (chunks_.empty()) return -1;
    std::string& front = chunks_.front();
    std::size_t n = std::min(size, front.size());
    std::copy_n(front.data(), n, buffer);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return static_cast<std::ptrdiff_t>(n);
  }
  void DiscardInput() override {}
  void SetDtr(bool) override {}
  void Close() override {}
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

std::vector<std::string> ReadAll(LineReader* reader) {
  std::vector<std::string> lines;
  std::string line;
  while (reader->ReadLine(&line)) lines.push_back(line);
  return lines;
}

TEST(LineReaderTest, SplitsChunksIntoLines) {
  const std::string big(10000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"several lines in one chunk", {"ok\nok\r\necho:x\n"},
       {"ok\n", "ok\r\n", "echo:x\n"}},
      {"line split over chunks", {"o", "k", "\nDone sa", "ving file.\n"},
       {"ok\n", "Done saving file.\n"}},
      {"empty lines", {"\n\nok\n"}, {"\n", "\n", "ok\n"}},
      {"line longer than the buffer", {big + "\nok\n"}, {big + "\n", "ok\n"}},
      {"line of exactly the buffer", {std::string(4095, 'y') + "\n" + "z\n"},
       {std::string(4095, 'y') + "\n", "z\n"}},
      {"line ending one byte past the buffer",
       {std::string(4096, 'y') + "\n"}, {std::string(4096, 'y') + "\n"}},
      {"partial last line is dropped", {"ok\nSD ca"}, {"ok\n"}},
  };
  for (const Case& c : cases) {
    ScriptedPort port(c.chunks);
    LineReader reader(&port);
    EXPECT_EQ(ReadAll(&reader), c.lines) << c.name;
  }
}

TEST(LineReaderTest, FailureLeavesAnEmptyLineAndReadsNoFurther) {
  ScriptedPort port({"unfinished"});
  LineReader reader(&port);
  std::string line = "old";
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_EQ(line, "");
  EXPECT_EQ(port.reads, 2);
}

TEST(LineReaderTest, ServesBufferedLinesWithoutTouchingThePort) {
  ScriptedPort port({"a\nb\nc\n"});
  LineReader reader(&port);
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line));
  ASSERT_TRUE(reader.ReadLine(&line));
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "c\n");
  EXPECT_EQ(port.reads, 1);
}

// A device that sends `before` bytes of "A", then a line feed, then "ok\n",
// in chunks of the size asked for: a wrong device at USB speed.
class FloodPort : public ScriptedPort {
 public:
  explicit FloodPort(std::size_t before) : ScriptedPort({}), left_(before) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      std::chrono::milliseconds) override {
    ++reads;
    if (tail_.empty()) return -1;
    std::size_t n = 0;
    while (n < size && left_ > 0) buffer[n++] = 'A', --left_;
    while (n < size && left_ == 0 && !tail_.empty()) {
      buffer[n++] = tail_.front();
      tail_.erase(0, 1);
    }
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::size_t left_;
  std::string tail_ = "\nok\n";
};

TEST(LineReaderTest, LinesOverTheCapFailTheRead) {
  const std::size_t cap = LineReader::kMaxLineSize;
  struct Case {
    std::size_t bytes_before_feed;
    bool read;
  } cases[] = {
      {cap - 1, true},       // with its line feed exactly at the cap
      {cap, false},          // one byte over
      {16u << 20, false},    // 16 MiB without a line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes_before_feed);
    FloodPort port(c.bytes_before_feed);
    LineReader reader(&port);
    std::string line = "old";
    ASSERT_EQ(reader.ReadLine(&line), c.read);
    if (c.read) {
      EXPECT_EQ(line.size(), cap);
      continue;
    }
    EXPECT_EQ(line, "");
    // The overlong line's memory is released, and the reader stopped reading
    // soon after the cap instead of taking in the whole flood.
    EXPECT_LT(line.capacity(), LineReader::kBufferSize);
    EXPECT_LE(port.reads, static_cast<int>(cap / LineReader::kBufferSize) + 1);
  }
}

// A deadline that has passed still lets buffered whole lines through, but
// never starts another read for the unfinished rest.
TEST(LineReaderTest, APassedDeadlineServesOnlyBufferedLines) {
  ScriptedPort port({"ok\npart", "ial\n"});
  LineReader reader(&port);
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "ok\n");
  const auto passed = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.ReadLine(&line, kNoSilenceLimit, passed));
  EXPECT_EQ(line, "");
  EXPECT_EQ(port.reads, 1);
}

TEST(LineReaderTest, WaitingForInputKeepsWhatArrived) {
  ScriptedPort port({"Resen", "d: 4\nok\n"});
  LineReader reader(&port);
  using Input = LineReader::Input;
  EXPECT_EQ(reader.WaitForInput(std::chrono::milliseconds(5)), Input::kReady);
  EXPECT_EQ(reader.WaitForInput(std::chrono::milliseconds(5)), Input::kReady);  // buffered
  EXPECT_EQ(port.reads, 1);
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "Resend: 4\n");
  EXPECT_EQ(reader.WaitForInput(std::chrono::milliseconds(5)), Input::kReady);
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "ok\n");
  // The script is over and the port fails: no byte, and no quiet either.
  EXPECT_EQ(reader.WaitForInput(std::chrono::milliseconds(5)), Input::kFailed);
}

// A printer on the real clock: the first chunk is there at once, each next
// one `gap` after the one before; after the last it says nothing, and a
// read sees silence (0) when its limit passes.
class PacedPort : public ScriptedPort {
 public:
  PacedPort(std::vector<std::string> chunks, std::chrono::milliseconds gap)
      : ScriptedPort({}), chunks_(chunks.begin(), chunks.end()), gap_(gap) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      std::chrono::milliseconds silence) override {
    ++reads;
    limits.push_back(silence);
    if (chunks_.empty() || (silence != kNoSilenceLimit && silence < left_)) {
      if (silence == kNoSilenceLimit) return -1;  // would wait for ever
      std::this_thread::sleep_for(silence);
      left_ -= std::min(left_, silence);
      return 0;
    }
    std::this_thread::sleep_for(left_);
    left_ = gap_;
    const std::size_t n = std::min(size, chunks_.front().size());
    std::copy_n(chunks_.front().data(), n, buffer);
    chunks_.pop_front();
    return static_cast<std::ptrdiff_t>(n);
  }
  std::vector<std::chrono::milliseconds> limits;

 private:
  std::deque<std::string> chunks_;
  const std::chrono::milliseconds gap_;
  std::chrono::milliseconds left_{0};  // until the next chunk
};

// With a cancel flag given, the port is read in slices no longer than
// kCancelLook, and the silence limit still counts from the last byte.
TEST(LineReaderTest, ReadsThatHearACancelKeepTheSilenceLimit) {
  using std::chrono::milliseconds;
  std::atomic<bool> cancel = false;
  // Five bytes 200 ms apart: a line of a second, no gap near the limit.
  PacedPort trickle({"o", "k", "a", "y", "\n"}, milliseconds(200));
  LineReader reader(&trickle);
  std::string line;
  EXPECT_EQ(reader.ReadLineUnless(cancel, &line, milliseconds(600)), LineReader::End::kLine);
  EXPECT_EQ(line, "okay\n");
  // Then nothing: the silence limit, not the first slice, ends the read.
  const auto quiet_from = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.ReadLineUnless(cancel, &line, milliseconds(1200)),
            LineReader::End::kFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, milliseconds(1200));
  EXPECT_EQ(line, "");
  for (milliseconds limit : trickle.limits) {
    EXPECT_GT(limit, milliseconds::zero());
    EXPECT_LE(limit, LineReader::kCancelLook);
  }
}

// A cancel cuts an unfinished line short without losing it; a whole line
// already there is served first, and a port that fails is no quiet slice.
TEST(LineReaderTest, ACanceledReadKeepsItsUnfinishedLine) {
  using std::chrono::milliseconds;
  std::atomic<bool> cancel = true;
  PacedPort port({"ok\nResen", "d: 4\n"}, milliseconds(600));
  LineReader reader(&port);
  std::string line;
  EXPECT_EQ(reader.ReadLineUnless(cancel, &line, milliseconds(30000)), LineReader::End::kLine);
  EXPECT_EQ(line, "ok\n");
  EXPECT_EQ(reader.ReadLineUnless(cancel, &line, milliseconds(30000)),
            LineReader::End::kCanceled);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.WaitForInput(milliseconds(1)), LineReader::Input::kReady);  // the kept bytes
  ASSERT_TRUE(reader.ReadLine(&line, milliseconds(30000)));
  EXPECT_EQ(line, "Resend: 4\n");

  ScriptedPort gone({});
  LineReader unplugged(&gone);
  EXPECT_EQ(unplugged.ReadLineUnless(cancel, &line, milliseconds(30000)),
            LineReader::End::kFailed);
  EXPECT_EQ(gone.reads, 1);
}

}  // namespace
}  // namespace printer_link
