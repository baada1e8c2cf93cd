// Query splitting and decoding: no crash, and text without escapes decodes
// to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  printer_link::ParseQuery(input);

  std::string decoded;
  const bool ok = printer_link::UnescapeQueryComponent(input, &decoded);
  if (input.find_first_of("%+") == std::string_view::npos &&
      (!ok || decoded != input)) {
    std::abort();
  }
  if (ok && decoded.size() > input.size()) std::abort();
  return 0;
}
