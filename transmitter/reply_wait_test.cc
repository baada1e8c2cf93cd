#include "transmitter/reply_wait.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace printer_link {
namespace {

using std::chrono::milliseconds;

// A printer that sends `greeting` at once, then one byte of a line that never
// ends every `gap`, always inside the silence limit it is given; a read given
// less than the gap sees silence and fails. Gives up after `budget` bytes so
// that a wait that would never end still ends the test.
class TricklePort : public SerialPort {
 public:
  TricklePort(std::string greeting, milliseconds gap, int budget)
      : greeting_(std::move(greeting)), gap_(gap), budget_(budget) {}

  bool Write(std::string_view) override {
    ++writes;
    return true;
  }
  bool WriteDiscardingEarlierInput(std::string_view bytes) override {
    return Write(bytes);
  }
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      milliseconds silence) override {
    silences.push_back(silence);
    if (!greeting_.empty()) {
      const std::size_t n = std::min(size, greeting_.size());
      std::copy_n(greeting_.data(), n, buffer);
      greeting_.erase(0, n);
      return static_cast<std::ptrdiff_t>(n);
    }
    if (silence != kNoSilenceLimit && silence <= gap_) {
      std::this_thread::sleep_for(silence);
      return -1;
    }
    if (sent == budget_ || size == 0) return -1;
    std::this_thread::sleep_for(gap_);
    buffer[0] = 'A';
    ++sent;
    return 1;
  }
  void DiscardInput() override {}
  void SetDtr(bool) override {}
  void Close() override {}

  std::vector<milliseconds> silences;  // every read's limit, in order
  int sent = 0;
  int writes = 0;

 private:
  std::string greeting_;
  const milliseconds gap_;
  const int budget_;
};

// Bytes that keep coming inside the silence limit, but never make a line:
// the exchange's limit ends the read itself, not only the wait between lines.
TEST(ReplyWaitTest, ATrickledLineEndsAtTheExchangeLimit) {
  const milliseconds limit(200);
  const struct {
    const char* name;
    milliseconds silence;
    std::string greeting;  // "start": the board rebooted on the open
  } cases[] = {
      {"silence limit longer than the exchange", milliseconds(1000), ""},
      {"no silence limit", kNoSilenceLimit, ""},
      // The wait for the board to fall quiet before the resend ends too.
      {"trickle after a reboot greeting", milliseconds(1000), "start\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklePort port(c.greeting, milliseconds(5), 2000);  // 10 s of trickle
    LineReader reader(&port);
    ReplyWait wait;
    wait.port = &port;
    wait.reader = &reader;
    wait.silence = c.silence;
    wait.limit = limit;
    wait.first_after_open = true;
    wait.command = "G802\n";
    std::string reply = "stale";
    int judged = 0;
    EXPECT_EQ(AwaitReply(wait, &reply, [&](std::string_view) {
                ++judged;
                return Verdict::kDecides;
              }),
              WaitEnd::kFailed);
    EXPECT_EQ(judged, 0);
    EXPECT_EQ(reply, "");
    EXPECT_LT(port.sent, 2000) << "the wait outlived the exchange";
    EXPECT_EQ(port.writes, 0) << "no resend once the exchange is over";
    ASSERT_FALSE(port.silences.empty());
    EXPECT_TRUE(std::all_of(port.silences.begin(), port.silences.end(),
                            [&](milliseconds s) {
                              return s > milliseconds::zero() && s <= limit;
                            }))
        << "a read was allowed to wait past the exchange deadline";
  }
}

}  // namespace
}  // namespace printer_link
