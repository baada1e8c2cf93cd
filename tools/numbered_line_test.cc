// The simulator's reading of a line as stock firmware's buffer keeps it,
// against the service's rule of what the numbered envelope carries
// (transmitter/numbered_carry.h): two readings of the firmware's source
// that must agree on every line.
#include "tools/numbered_line.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "transmitter/numbered_carry.h"

namespace printer_link {
namespace {

// What the firmware makes of `sent` (one line, its line feed included):
// true when it takes it as line `number`, in order, its sum right, and
// stores exactly `line` without ending the saving.
bool StoresExactly(const std::string& sent, long number, std::string_view line) {
  std::string_view bytes(sent);
  bytes.remove_suffix(1);  // the line feed
  if (bytes.find('\r') != std::string_view::npos) return false;  // two lines
  const std::string buffer = FirmwareKeeps(bytes);
  if (!IsNumbered(buffer)) return false;
  const NumberedLine parsed = ParseNumbered(buffer);
  long count = parsed.number;
  return parsed.number == number && parsed.has_checksum && parsed.checksum_matches &&
         !FirmwareSeesReset(buffer, &count) && !FirmwareClosesFile(buffer) &&
         FirmwareCardText(buffer) == line;
}

TEST(FirmwareReadingTest, TheEnvelopeCarriesALineExactlyWhenTheRuleSaysSo) {
  // Bytes the firmware reads apart and words it acts on, one piece in
  // eight; runs of letters to reach the buffer's end.
  const std::vector<std::string> rare = {"*", "\r", "\b", std::string(1, '\0'), "M29",
                                         "M110"};
  const std::vector<std::string> common = {"\\", ";", "\"", "(", ")", "M290", "N", "N5",
                                           " ", "G1 X1.5", "M117 ", "ffffffffff", "7",
                                           "\xc3\xa9", "~"};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick_rare(0, rare.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_common(0, common.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> eighth(0, 7);
  const long numbers[] = {0, 3, 9, 10, 99, 100, 12345};
  int carried = 0, refused = 0;
  std::string sent;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (int n = length(random); n > 0; --n) {
      line += eighth(random) == 0 ? rare[pick_rare(random)] : common[pick_common(random)];
    }
    const long number = numbers[i % 7];
    BuildCarriedLine(number, line, &sent);
    const bool rule = CarryOf(line) != LineCarry::kNever && FitsLineBuffer(number, line);
    EXPECT_EQ(StoresExactly(sent, number, line), rule) << number << " " << line;
    (rule ? carried : refused)++;
  }
  // Both outcomes were tried often.
  EXPECT_GT(carried, 3000) << refused;
  EXPECT_GT(refused, 3000) << carried;
}

}  // namespace
}  // namespace printer_link
