#include "transmitter/numbered_carry.h"

#include <array>
#include <charconv>

#include "transmitter/line_numbers.h"

namespace printer_link {

namespace {

enum ByteKind : unsigned char {
  kPlain,
  kEscape,  // kept only behind a "\"
  kBreaks,  // ends, erases or hides what the buffer keeps, or cuts what is stored
  kLetterM, // may start "M29" or "M110"
};

constexpr std::array<unsigned char, 256> ByteKinds() {
  std::array<unsigned char, 256> kinds{};
  kinds['\\'] = kinds[';'] = kinds['"'] = kinds['('] = kEscape;
  kinds['\r'] = kinds['\b'] = kinds['\0'] = kinds['*'] = kBreaks;
  kinds['M'] = kLetterM;
  return kinds;
}

constexpr std::array<unsigned char, 256> kByteKinds = ByteKinds();

unsigned char KindOf(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view WithoutLineFeed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::size_t DecimalDigits(std::uint64_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// XOR of "N<number> ", the envelope's bytes before the line.
unsigned char PrefixSum(std::int64_t number) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  unsigned char sum = 'N' ^ ' ';
  for (const char* c = digits; c != end; ++c) sum ^= static_cast<unsigned char>(*c);
  return sum;
}

unsigned char SumOf(std::string_view bytes) {
  unsigned char sum = 0;
  for (char c : bytes) sum ^= static_cast<unsigned char>(c);
  return sum;
}

}  // namespace

LineCarry CarryOf(std::string_view line) {
  line = WithoutLineFeed(line);
  LineCarry carry = LineCarry::kAsIs;
  bool m29_seen = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    switch (KindOf(line[i])) {
      case kPlain:
        break;
      case kEscape:
        carry = LineCarry::kEscaped;
        break;
      case kBreaks:
        return LineCarry::kNever;
      case kLetterM: {
        const std::string_view rest = line.substr(i);
        // Any "M110" lifts the order check for its line, so a copy of it
        // that arrives behind a refusal would be stored twice; no "N" of
        // the line is safe to count from either.
        if (rest.starts_with("M110")) return LineCarry::kNever;
        // Only the first "M29" counts, and the envelope's "*" follows the
        // line's last byte.
        if (!m29_seen && rest.starts_with("M29")) {
          if (rest.size() == 3 || !IsDigit(rest[3])) return LineCarry::kNever;
          m29_seen = true;
        }
        break;
      }
    }
  }
  return carry;
}

void BuildCarriedLine(std::int64_t number, std::string_view line, std::string* out) {
  line = WithoutLineFeed(line);
  StartNumberedLine(number, out);
  unsigned char sum = SumOf(*out);
  for (char c : line) {
    // The escape is dropped as it is read, so the sum leaves it out.
    if (KindOf(c) == kEscape) out->push_back('\\');
    out->push_back(c);
    sum ^= static_cast<unsigned char>(c);
  }
  EndNumberedLine(sum, out);
}

bool FitsLineBuffer(std::int64_t number, std::string_view line) {
  line = WithoutLineFeed(line);
  const unsigned char sum = PrefixSum(number) ^ SumOf(line);
  // "N", the number, " ", the line as kept, "*", the sum.
  const std::size_t kept = 1 + DecimalDigits(static_cast<std::uint64_t>(number)) + 1 +
                           line.size() + 1 + DecimalDigits(sum);
  return kept <= kFirmwareLineBytes;
}

FileCarry CheckFileCarry(const LineStore& lines) {
  FileCarry carry;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = WithoutLineFeed(lines.Line(i));
    if (CarryOf(line) == LineCarry::kNever) return {.every_line_carried = false};
    if (line.size() > carry.longest_line) carry.longest_line = line.size();
  }
  return carry;
}

bool FileCarries(const FileCarry& carry, const LineStore& lines, std::int64_t first_number) {
  if (!carry.every_line_carried) return false;
  if (lines.empty()) return true;
  const std::int64_t last_number = first_number + static_cast<std::int64_t>(lines.size()) - 1;
  // Most files are far from the limit whatever their sums: no second look.
  const std::size_t widest_envelope =
      1 + DecimalDigits(static_cast<std::uint64_t>(last_number)) + 1 + 1 + 3;
  if (carry.longest_line + widest_envelope <= kFirmwareLineBytes) return true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!FitsLineBuffer(first_number + static_cast<std::int64_t>(i), lines.Line(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace printer_link
