// The forms of a printer reply line that the firmware exchanges compare,
// and the tests they make of it. The forms return views into the line they
// are given; nothing is copied.
#ifndef PRINTER_LINK_TRANSMITTER_REPLY_H_
#define PRINTER_LINK_TRANSMITTER_REPLY_H_

#include <string_view>

namespace printer_link {

// `reply_line` with every line feed at its end removed. A carriage return
// before the line feed stays, so "ok\r\n" is not "ok".
std::string_view TrimmedReply(std::string_view reply_line);

// The trimmed reply with one leading "echo:" removed where present.
std::string_view EchoStrippedReply(std::string_view reply_line);

// Three rules for "ok", each where it belongs. A file line is acknowledged
// by any reply holding "ok" (firmware adds to it); the dialogue's own steps
// must get exactly "ok", so "ok\r\n" is none; a refusal ends at, and the Z
// read passes over, any line that "ok" starts, and "echo:SD card ok" is no
// such line.

// True when the two letters "ok" stand anywhere in the line, even inside a
// word: a file line's answer.
bool ContainsOk(std::string_view reply_line);

// True when the line begins with "ok", as "ok T:21.3" does: the "ok" that
// ends a refusal (FirmwarePort::ReadRefusal), or one of a line still in
// flight that the Z read passes over.
bool StartsWithOk(std::string_view reply_line);

// True when the trimmed reply is "ok" and nothing else: a step's answer.
bool IsExactOk(std::string_view reply_line);

// True when the trimmed reply is "ok" with one of its two bytes damaged on
// the way ("oj", "Ok", "6k"): no other answer reads so.
bool IsOkOneByteOff(std::string_view reply_line);

// True when the trimmed reply is two "ok"s joined by one byte ("ok\x0bok"):
// the line feed between them damaged on the way.
bool AreTwoOksJoined(std::string_view reply_line);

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
