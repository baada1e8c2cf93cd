// Which file lines the numbered envelope "N<k> <line>*<sum>" carries to
// stock open firmware's card exactly, and how. The firmware reads a line
// byte by byte into a 96-byte buffer: a carriage return ends the line, a
// "\" is dropped and the byte after it kept whatever it is, ";" (and, in
// some builds, '"' and "(") change how what follows is kept, a backspace
// erases the byte before it, and past 95 bytes the rest is lost. Of the
// buffer it checks the sum up to the last "*", skips the order check and
// takes its count from the first "N" after the fourth byte when the
// buffer holds "M110", ends the saving at an "M29" that no digit follows,
// and stores the text up to the first "*". This file is the one place
// that knows it.
#ifndef PRINTER_LINK_TRANSMITTER_NUMBERED_CARRY_H_
#define PRINTER_LINK_TRANSMITTER_NUMBERED_CARRY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transmitter/line_store.h"

namespace printer_link {

// Bytes of a line the firmware keeps: its buffer, less the string's end.
inline constexpr std::size_t kFirmwareLineBytes = 95;

enum class LineCarry {
  kAsIs,     // the envelope around it stores it exactly
  kEscaped,  // stored exactly once its "\", ";", '"' and "(" are escaped
  // Stored or carried out otherwise, whatever the envelope: it holds a
  // carriage return, backspace or NUL byte, a "*", an "M29" that ends the
  // saving, or "M110", which lifts the order check for its line (a copy of
  // it behind a refusal would be stored twice) and takes the count from an
  // "N" of the line.
  kNever,
};

// What the envelope makes of `line` (a cleaned line, its line feed, if
// any, left out), whatever its number; its length aside.
LineCarry CarryOf(std::string_view line);

// Replaces *out with `line` (its line feed, if any, left out) numbered
// `number` as the firmware must get it to store `line` exactly: its "\",
// ";", '"' and "(" escaped with a "\", the sum over the bytes the firmware
// keeps, then one line feed. The same bytes as BuildNumberedLine() for a
// line CarryOf() finds kAsIs; a kNever line is stored otherwise whatever
// this gives.
void BuildCarriedLine(std::int64_t number, std::string_view line, std::string* out);

// True when the firmware keeps the whole of `line` numbered `number`
// (REQUIRES: number >= 0): "N<number> <line>*<sum>" within
// kFirmwareLineBytes.
bool FitsLineBuffer(std::int64_t number, std::string_view line);

// A cleaned file's lines as the envelope would carry them, looked at once
// before the port opens; whether they fit the buffer depends on the
// numbers the firmware gives them (FileCarries).
struct FileCarry {
  bool every_line_carried = true;  // no line is kNever
  std::size_t longest_line = 0;    // bytes, line feed left out; 0 if not carried
};

// Looks at every line of `lines`.
FileCarry CheckFileCarry(const LineStore& lines);

// True when numbered lines store `lines` on the card exactly, the first
// numbered `first_number` (REQUIRES: >= 0, and the last number fits in an
// int64): `carry` (of these lines) found every line carried, and each fits
// the buffer under its number.
bool FileCarries(const FileCarry& carry, const LineStore& lines, std::int64_t first_number);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_NUMBERED_CARRY_H_
