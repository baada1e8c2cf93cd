// Noise on the way back to the host: one board line in N reaches it with
// one bit flipped at a random place of the line, never into or out of its
// line feed. The place and the bit are drawn as the firmware peer's relay
// draws them (a Mersenne Twister seeded as Python's random.Random(seed)
// seeds its own, and its randrange), so a seed damages the same lines at the
// same places in both, and a run is repeatable.
#ifndef PRINTER_LINK_TOOLS_ANSWER_NOISE_H_
#define PRINTER_LINK_TOOLS_ANSWER_NOISE_H_

#include <cstdint>
#include <random>
#include <string>

namespace printer_link {

class AnswerNoise {
 public:
  // `every` 0: no line is damaged.
  AnswerNoise(long every, std::uint64_t seed);

  // Counts `line`, one whole line ending in its line feed, and damages it
  // when its turn has come. A line that is only a line feed is counted and
  // left alone.
  void Pass(std::string* line);

 private:
  // A number in [0, n), n > 0, drawn as Python's randrange(n) draws it.
  std::uint32_t Below(std::uint32_t n);

  long every_;
  long count_ = 0;
  std::mt19937 random_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_ANSWER_NOISE_H_
