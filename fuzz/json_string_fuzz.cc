// The JSON string writer: its output is one valid JSON string that decodes
// back to the input, each byte that is not valid UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transmitter/json_writer.h"

namespace {

// Picks one to four bytes by the size of c; DecodeJsonString passes no surrogate and nothing above
// U+10FFFF. For 0x20ac the three-byte branch gives 0xe0|2, 0x80|2, 0x80|0x2c, so e2 82 ac.
void AppendUtf8(std::uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xc0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xe0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is
// none: shortest form, no surrogates, nothing above U+10FFFF.
std::size_t ValidSequence(std::string_view s) {
  auto b = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the view counts as invalid
  // and nothing past it is read.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  // Needs a non-empty view; both callers test for remaining bytes before they call.
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  // Leads 0xc0 and 0xc1 could only begin overlong forms of ASCII, so the range starts at 0xc2 and
  // they fall through to the final 0.
  if (lead >= 0xc2 && lead <= 0xdf) return cont(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (lead == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xf4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Builds the expected text without using the writer. An invalid sequence advances by one byte
// only, so its remaining bytes are judged afresh: e2 82 41 becomes two U+FFFD and then "A",
// because the stray 82 is no valid lead either.
std::string Repaired(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    std::size_t n = ValidSequence(in);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      n = 1;
    } else {
      out.append(in.substr(0, n));
    }
    in.remove_prefix(n);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four digits of either case. On a bad digit *value holds a partial number, so it is
// usable only after true.
bool ReadHex4(std::string_view s, std::size_t at, std::uint32_t* value) {
  if (at + 4 > s.size()) return false;
  *value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return false;
    *value = *value * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// Decodes one JSON string literal that must span all of `json`; false when
// it is not valid JSON (RFC 8259) or not valid UTF-8.
bool DecodeJsonString(std::string_view json, std::string* out) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  std::string_view body = json.substr(1, json.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    // A bare quote here would end the literal before the end of `json`, and JSON requires control
    // characters to be escaped.
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') {
      std::size_t n = ValidSequence(body.substr(i));
      if (n == 0) return false;
      out->append(body.substr(i, n));
      i += n;
      continue;
    }
    // A body that ends in a single backslash has escaped what looked like the closing quote, so
    // the literal is unterminated.
    if (i + 1 >= body.size()) return false;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case '/': *out += '/'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        std::uint32_t unit;
        if (!ReadHex4(body, i, &unit)) return false;
        i += 4;
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes whole.
        if (unit >= 0xdc00 && unit <= 0xdfff) return false;
        if (unit >= 0xd800 && unit <= 0xdbff) {
          std::uint32_t low;
          // The length test must stay first, as it guards body[i] and body[i + 1]; ReadHex4 checks
          // the room for the digits itself.
          if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u' ||
              !ReadHex4(body, i + 2, &low) || low < 0xdc00 || low > 0xdfff) {
            return false;
          }
          i += 6;
          // Each half carries ten bits: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
          unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        }
        AppendUtf8(unit, out);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string json = printer_link::JsonString(input);
  std::string decoded;
  // Output that is not one valid literal fails here; a valid literal with the wrong content fails
  // at the next check.
  if (!DecodeJsonString(json, &decoded)) std::abort();
  if (decoded != Repaired(input)) std::abort();
  return 0;
}
