// The forms of a printer reply line that the firmware exchanges compare.
// Both return views into the line they are given; nothing is copied.
#ifndef PRINTER_LINK_TRANSMITTER_REPLY_H_
#define PRINTER_LINK_TRANSMITTER_REPLY_H_

#include <string_view>

namespace printer_link {

// `reply_line` with every line feed at its end removed. A carriage return
// before the line feed stays, so "ok\r\n" is not "ok".
std::string_view TrimmedReply(std::string_view reply_line);

// The trimmed reply with one leading "echo:" removed where present.
std::string_view EchoStrippedReply(std::string_view reply_line);

// True for what a printer says on its own, between a line and its answer:
// a temperature auto-report ("T:..." or " T:..."), "echo:busy: ..." or
// "wait". A line holding "ok" is never one: it answers a line.
bool IsUnpromptedReply(std::string_view reply_line);

// True for what stock firmware says of a print from its SD card as it
// starts or ends ("File opened: ...", "File selected", "Done printing
// file"): late, they reach whatever command follows the print's start.
bool IsPrintNotice(std::string_view reply_line);

// True for a line that states the Z probe offset: after an optional "echo:",
// a word "Z" directly followed by a number, as in the stock report
// "  M851 X10.00 Y10.00 Z-1.25 ; (mm)" or "echo:  Probe X0.00 Y0.00 Z-1.25".
bool IsOffsetReport(std::string_view reply_line);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_REPLY_H_
