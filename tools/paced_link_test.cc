// The link's timing, on a clock that only moves when the link waits.
#include "tools/paced_link.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

class FakeClock : public LinkClock {
 public:
  std::int64_t NowNs() override { return now_ns; }
  void WaitUntilNs(std::int64_t due_ns) override {
    if (due_ns > now_ns) now_ns = due_ns;
  }
  std::int64_t now_ns = 1'000'000;
};

struct Event {
  std::int64_t at_ns;  // from the start of the test
  std::string bytes;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.at_ns << ", \"" << e.bytes << "\"}";
}

// 10 bits at 1,000,000 baud: one byte every 10 us, in whole nanoseconds.
constexpr long kBaud = 1'000'000;
constexpr std::int64_t kByte = 10'000;

class PacedLinkTest : public ::testing::Test {
 protected:
  // Records what the link hands on, and when.
  PacedLink::Deliverer Recorder() {
    return [this](std::string_view bytes) {
      events_.push_back({clock_.now_ns - start_, std::string(bytes)});
      return true;
    };
  }

  FakeClock clock_;
  std::int64_t start_ = clock_.now_ns;
  PacedLink link_{kBaud, &clock_};
  std::vector<Event> events_;
};

TEST_F(PacedLinkTest, LinesArriveWithTheirLastByte) {
  struct Case {
    std::string bytes;
    std::vector<Event> expected;
  } cases[] = {
      {"G1 X1\n", {{6 * kByte, "G1 X1\n"}}},
      // Two lines read at once: the second waits for its own bytes.
      {"ok\nG28\n", {{3 * kByte, "ok\n"}, {7 * kByte, "G28\n"}}},
      // An unfinished line goes on at once; the printer keeps it.
      {"M105\nG1", {{5 * kByte, "M105\n"}, {5 * kByte, "G1"}}},
      {"G1", {{0, "G1"}}},
  };
  for (const Case& c : cases) {
    clock_.now_ns = start_;
    PacedLink link(kBaud, &clock_);
    events_.clear();
    EXPECT_TRUE(link.Receive(c.bytes, Recorder()));
    EXPECT_EQ(events_, c.expected) << c.bytes;
    EXPECT_EQ(link.received_bytes(), static_cast<std::int64_t>(c.bytes.size()));
  }
}

TEST_F(PacedLinkTest, BytesSeenWhileOthersAreOnTheWireQueueBehindThem) {
  ASSERT_TRUE(link_.Receive("G1", Recorder()));  // on the wire until 2 bytes
  clock_.now_ns += kByte;                      // seen one byte time later
  ASSERT_TRUE(link_.Receive(" X1\n", Recorder()));
  EXPECT_EQ(events_, (std::vector<Event>{{0, "G1"}, {6 * kByte, " X1\n"}}));

  // Once the wire has been idle, a new line is timed from when it is seen.
  clock_.now_ns = start_ + 100 * kByte;
  events_.clear();
  ASSERT_TRUE(link_.Receive("M29\n", Recorder()));
  EXPECT_EQ(events_, (std::vector<Event>{{104 * kByte, "M29\n"}}));
}

TEST_F(PacedLinkTest, RepliesLeaveOneByteAtATime) {
  ASSERT_TRUE(link_.Send("ok\n", Recorder()));
  EXPECT_EQ(events_, (std::vector<Event>{
                         {1 * kByte, "o"}, {2 * kByte, "k"}, {3 * kByte, "\n"}}));
  EXPECT_EQ(link_.sent_bytes(), 3);
}

TEST_F(PacedLinkTest, LateWakeUpsSendWhatIsDueTogether) {
  class LateClock : public FakeClock {
   public:
    void WaitUntilNs(std::int64_t due_ns) override {
      FakeClock::WaitUntilNs(due_ns + 2 * kByte);
    }
  } clock;
  PacedLink link(kBaud, &clock);
  std::vector<std::string> writes;
  ASSERT_TRUE(link.Send("abcdef", [&](std::string_view b) {
    writes.emplace_back(b);
    return true;
  }));
  // Woken at byte 1 + 2, all due up to byte 3 leaves; and so on.
  EXPECT_EQ(writes, (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(link.max_wake_delay_ns(), 2 * kByte);
  EXPECT_EQ(link.total_wake_delay_ns(), 4 * kByte);
}

TEST_F(PacedLinkTest, StopsWhenTheOtherEndDoes) {
  int calls = 0;
  auto refuse = [&](std::string_view) { return ++calls, false; };
  EXPECT_FALSE(link_.Receive("a\nb\n", refuse));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(link_.Send("ok\n", [](std::string_view) { return false; }));
  EXPECT_EQ(link_.sent_bytes(), 0);
}

TEST_F(PacedLinkTest, WithoutABaudRateEverythingPassesAtOnce) {
  PacedLink link(0, &clock_);
  ASSERT_TRUE(link.Receive("a\nb\nc", Recorder()));
  ASSERT_TRUE(link.Send("ok\nok\n", Recorder()));
  EXPECT_EQ(events_, (std::vector<Event>{{0, "a\nb\nc"}, {0, "ok\nok\n"}}));
  EXPECT_EQ(link.received_bytes(), 5);
  EXPECT_EQ(link.sent_bytes(), 6);
}

}  // namespace
}  // namespace printer_link
