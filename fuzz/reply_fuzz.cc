// The reply tests: the trimmed reply is the line without its final line
// feeds, and the echo-stripped one differs from it by one "echo:" at most;
// of the rules for "ok", each narrower one implies the wider.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transmitter/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string_view trimmed = printer_link::TrimmedReply(line);
  std::string_view expected = line;
  while (!expected.empty() && expected.back() == '\n') expected.remove_suffix(1);
  if (trimmed != expected) std::abort();

  std::string_view stripped = printer_link::EchoStrippedReply(line);
  if (trimmed.starts_with("echo:")) {
    if (stripped != trimmed.substr(5)) std::abort();
  } else if (stripped != trimmed) {
    std::abort();
  }

  using printer_link::ContainsOk, printer_link::IsExactOk, printer_link::StartsWithOk;
  if (IsExactOk(line) && !StartsWithOk(line)) std::abort();
  if (StartsWithOk(line) && !ContainsOk(line)) std::abort();
  return 0;
}
