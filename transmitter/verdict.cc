#include "transmitter/verdict.h"

#include <algorithm>

#include "transmitter/reply.h"

namespace printer_link {

Verdict ExactOk(std::string_view reply) {
  return IsExactOk(reply) ? Verdict::kDecides : Verdict::kPassOver;
}

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace printer_link
