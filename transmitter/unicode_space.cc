#include "transmitter/unicode_space.h"

#include <cstddef>

namespace printer_link {

namespace {

// Every White_Space character is ASCII or one of these two- and three-byte
// sequences. A valid sequence begins with a byte that is never a continuation
// byte, so matching the whole sequence at either end of the text decides it
// the same way a front-to-back decoder would.
constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes of the white-space character at the front of `text`; 0 if none.
std::size_t SpaceAtFront(std::string_view text) {
  const unsigned char c = static_cast<unsigned char>(text.front());
  if (IsAsciiSpace(c)) return 1;
  if (c < 0xC2 || c > 0xE3) return 0;
  for (std::string_view space : kMultiByteSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Bytes of the white-space character at the back of `text`; 0 if none.
std::size_t SpaceAtBack(std::string_view text) {
  const unsigned char c = static_cast<unsigned char>(text.back());
  if (IsAsciiSpace(c)) return 1;
  if (c < 0x80) return 0;
  for (std::string_view space : kMultiByteSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = SpaceAtFront(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = SpaceAtBack(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace printer_link
