#include "tools/answer_noise.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace printer_link {
namespace {

// Python seeds its generator from an integer's 32-bit words, lowest first,
// through the reference init_by_array. As a seed sequence, std::mt19937
// takes the state it leaves as its own.
class PythonSeed {
 public:
  using result_type = std::uint32_t;

  explicit PythonSeed(std::uint64_t seed) {
    key_.push_back(static_cast<std::uint32_t>(seed));
    if (seed >> 32 != 0) key_.push_back(static_cast<std::uint32_t>(seed >> 32));
  }

  template <class It>
  void generate(It begin, It end) const {
    std::vector<std::uint32_t> mt(static_cast<std::size_t>(end - begin));
    const std::size_t n = mt.size();
    mt[0] = 19650218u;
    for (std::size_t i = 1; i < n; ++i) {
      mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }
    std::size_t i = 1, j = 0;
    for (std::size_t k = std::max(n, key_.size()); k > 0; --k) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key_[j] +
              static_cast<std::uint32_t>(j);
      if (++i >= n) {
        mt[0] = mt[n - 1];
        i = 1;
      }
      if (++j >= key_.size()) j = 0;
    }
    for (std::size_t k = n - 1; k > 0; --k) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) -
              static_cast<std::uint32_t>(i);
      if (++i >= n) {
        mt[0] = mt[n - 1];
        i = 1;
      }
    }
    mt[0] = 0x80000000u;
    std::copy(mt.begin(), mt.end(), begin);
  }

 private:
  std::vector<std::uint32_t> key_;
};

}  // namespace

AnswerNoise::AnswerNoise(long every, std::uint64_t seed) : every_(every) {
  PythonSeed python(seed);
  random_.seed(python);
}

std::uint32_t AnswerNoise::Below(std::uint32_t n) {
  // The top k bits of a draw, k the bit length of n, drawn again until
  // they are below n.
  const int k = std::bit_width(n);
  for (;;) {
    const std::uint32_t r = static_cast<std::uint32_t>(random_()) >> (32 - k);
    if (r < n) return r;
  }
}

void AnswerNoise::Pass(std::string* line) {
  if (every_ <= 0 || ++count_ % every_ != 0 || line->size() < 2) return;
  for (;;) {
    const std::size_t at = Below(static_cast<std::uint32_t>(line->size() - 1));
    const char flipped = static_cast<char>((*line)[at] ^ (1 << Below(8)));
    if (flipped != '\n') {
      (*line)[at] = flipped;
      return;
    }
  }
}

}  // namespace printer_link
