// The damage of board lines against the firmware peer's relay: the lines
// below are what relay.py makes of the same lines with the same seeds.
#include "tools/answer_noise.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

TEST(AnswerNoiseTest, DamagesTheLinesTheRelayDamagesAtItsPlaces) {
  // Every kind of line the board sends, a bare line feed, and lines of "J",
  // whose bit 6 would make a line feed: the relay draws again then.
  const std::vector<std::string> sent = {
      "ok\n", "echo:SD card ok\n", "\n", "Resend: 2\n", "J\n", "J\n", "J\n", "J\n", "J\n",
      "J\n", "J\n", "J\n", "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n", "ok\r\n"};
  struct Case {
    long every;
    std::uint64_t seed;
    std::vector<std::string> received;
  } cases[] = {
      {1, 0,
       {"o+\n", "ucho:SD card ok\n", "\n", "Resend: \xb2" "\n", "Z\n", "j\n", "N\n", "N\n",
        "Z\n", "Z\n", "H\n", "\xca" "\n", "T:210.00 /210.00 B:60.00 /60.00 @:0\"B@:0\n",
        "o+\r\n"}},
      // Two of its draws made a line feed of a "J".
      {1, 7,
       {"oo\n", "echo:SE card ok\n", "\n", "Rgsend: 2\n", "K\n", "K\n", "H\n", "H\n", "K\n",
        "B\n", "B\n", "N\n", "T:210.00 /210.00 Bz60.00 /60.00 @:0 B@:0\n", "mk\r\n"}},
      {2, 3,
       {"ok\n", "echk:SD card ok\n", "\n", "Resen\xe4" ": 2\n", "J\n", "K\n", "J\n", "Z\n",
        "J\n", "B\n", "J\n", "\xca" "\n", "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n",
        "oo\r\n"}},
      // A seed of two 32-bit words; the third line, a bare line feed, is
      // counted and left alone.
      {3, (std::uint64_t{1} << 40) | 5,
       {"ok\n", "echo:SD card ok\n", "\n", "Resend: 2\n", "J\n", "K\n", "J\n", "J\n", "N\n",
        "J\n", "J\n", "N\n", "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n", "ok\r\n"}},
  };
  for (const Case& c : cases) {
    AnswerNoise noise(c.every, c.seed);
    std::vector<std::string> received;
    for (std::string line : sent) {
      noise.Pass(&line);
      received.push_back(line);
    }
    EXPECT_EQ(received, c.received) << c.every << " " << c.seed;
  }
}

}  // namespace
}  // namespace printer_link
