// Host-numbered G-code lines as stock open firmware reads them:
// "N<number> <content>*<checksum>", the checksum the XOR of every byte
// before the last "*", written in decimal.
#ifndef PRINTER_LINK_TOOLS_NUMBERED_LINE_H_
#define PRINTER_LINK_TOOLS_NUMBERED_LINE_H_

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

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_NUMBERED_LINE_H_
