/*
 * Wraps lines in a numbered, checksummed envelope and recognises the replies that refuse them.
 * Building writes into the caller's string: the start step replaces its contents, so it comes
 * first, and the end step appends. Number-reading matchers strip the reply's ending, match fixed
 * text and parse what remains. No state is kept between calls.
 */
#include "transmitter/line_numbers.h"

#include <charconv>

#include "transmitter/reply.h"

namespace printer_link {

namespace {

// The whole of `text` as a decimal number.
bool ParseNumber(std::string_view text, std::int64_t* number) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  // from_chars stops at the first non-digit, so "12x" fails here although 12 is already stored;
  // use *number only on true.
  return ec == std::errc() && end == text.data() + text.size();
}

// `reply` trimmed and without a carriage return, as stock firmware ends lines.
std::string_view Bare(std::string_view reply) {
  reply = TrimmedReply(reply);
  if (!reply.empty() && reply.back() == '\r') reply.remove_suffix(1);
  return reply;
}

}  // namespace

void StartNumberedLine(std::int64_t number, std::string* out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;
  out->clear();
  out->push_back('N');
  out->append(digits, end);
  out->push_back(' ');
}

void EndNumberedLine(unsigned char sum, std::string* out) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(sum));
  (void)ec;
  out->push_back('*');
  out->append(digits, end);
  out->push_back('\n');
}

// `line` must not view *out, which is cleared before `line` is copied.
void BuildNumberedLine(std::int64_t number, std::string_view line, std::string* out) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  StartNumberedLine(number, out);
  out->append(line);
  unsigned char sum = 0;
  // The sum covers the "N<number> " prefix too: number 0 with "M21" gives "N0 M21*16".
  for (char c : *out) sum ^= static_cast<unsigned char>(c);
  EndNumberedLine(sum, out);
}

bool AsksForLineNumbers(std::string_view reply, std::int64_t* last_line) {
  constexpr std::string_view kPrefix =
      "Error:No Checksum with line number, Last Line: ";
  reply = Bare(reply);
  return reply.starts_with(kPrefix) &&
         ParseNumber(reply.substr(kPrefix.size()), last_line);
}

bool StatesLastLine(std::string_view reply, std::int64_t* last_line) {
  constexpr std::string_view kLastLine = ", Last Line: ";
  reply = Bare(reply);
  // The last match counts, so the reason text may itself contain the phrase.
  const std::size_t at = reply.rfind(kLastLine);
  return reply.starts_with("Error:") && at != std::string_view::npos &&
         ParseNumber(reply.substr(at + kLastLine.size()), last_line);
}

bool IsRefusal(std::string_view reply) {
  std::int64_t asked = 0;
  // The parsed number is dropped; it only makes "Resend: x" fail.
  return reply.starts_with("Error:") || IsResendRequest(reply, &asked);
}

bool IsResendRequest(std::string_view reply, std::int64_t* number) {
  constexpr std::string_view kPrefix = "Resend: ";
  reply = Bare(reply);
  return reply.starts_with(kPrefix) && ParseNumber(reply.substr(kPrefix.size()), number);
}

}  // namespace printer_link
