// Host-numbered G-code lines as stock open firmware reads them:
// "N<number> <content>*<checksum>", the checksum the XOR of every byte
// before the last "*", written in decimal.
#ifndef PRINTER_LINK_TOOLS_NUMBERED_LINE_H_
#define PRINTER_LINK_TOOLS_NUMBERED_LINE_H_

#include <string>
#include <string_view>

namespace printer_link {

struct NumberedLine {
  long number = 0;
  std::string_view content;  // between "N<number> " and "*"
  bool has_checksum = false;
  bool checksum_matches = false;
};

// True when `line` starts with "N" and a number (or a minus sign).
bool IsNumbered(std::string_view line);

// Takes `line`, for which IsNumbered holds, apart. `content` points into it.
NumberedLine ParseNumbered(std::string_view line);

// True when `content` is a line-number reset "M110"; its "N<k>" argument,
// when it has one, goes into *number (else *number stays).
bool IsLineNumberReset(std::string_view content, long* number);

// Stock firmware reads its serial line byte by byte into a 96-byte buffer;
// these are that reading, for the stock mode.

// The buffer stock firmware keeps of one line (a carriage return or a line
// feed ended it): a "\" dropped and the byte after it kept whatever it is,
// a backspace erasing the byte before it, ";" ending what is kept, and at
// most 95 bytes, the rest of the line lost; and nothing from a NUL byte on,
// as the string functions that read the buffer stop there.
std::string FirmwareKeeps(std::string_view line);

// True when a numbered `buffer` holds "M110" anywhere: the firmware skips
// its order check and takes the line's number from the first "N" at the
// buffer's fifth byte or later (no digits: 0), which goes into *number;
// with no such "N", from the line's own.
bool FirmwareSeesReset(std::string_view buffer, long* number);

// True when the first "M29" in `buffer` is not followed by a digit: the
// firmware then ends the saving instead of storing the line.
bool FirmwareClosesFile(std::string_view buffer);

// What the firmware writes to the card of a numbered `buffer`: from after
// the first blank behind its first "N" up to the first "*".
std::string_view FirmwareCardText(std::string_view buffer);

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_NUMBERED_LINE_H_
