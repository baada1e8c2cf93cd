// What tells stock open firmware apart from the firmware this service was
// made for, what it says of a print from its SD card, and the commands the
// service adds for it alone (none of them is in the command table, which
// holds what every firmware is sent).
#ifndef PRINTER_LINK_TRANSMITTER_FIRMWARE_SIGNS_H_
#define PRINTER_LINK_TRANSMITTER_FIRMWARE_SIGNS_H_

#include <string_view>

namespace printer_link {

// Sets the firmware's line count to 0 (taken under any line number).
inline constexpr std::string_view kResetLineCount = "M110 N0";

// Asks whether the firmware prints from its card.
inline constexpr std::string_view kSdPrintStatus = "M27";

// The question that makes stock firmware state its count while it saves:
// a plain line, which it refuses with "Error:No Checksum with line number,
// Last Line: <L>" and never stores. No refusal of a numbered line reads so,
// so its answer cannot be taken for the late refusal of a file line.
inline constexpr std::string_view kCountQuestion = "M105\n";

// True for the answer of firmware that carried the count question out as a
// command instead of refusing it: "ok T:<temperatures>". It saves no more.
bool IsCommandAnswerToCountQuestion(std::string_view reply_line);

// True for what stock firmware says as it starts printing `name` from its
// card, before the "ok" of the print's start: "echo:Now fresh file: <name>",
// "File opened: <name> Size: <n>" or "File selected".
bool IsPrintStartNotice(std::string_view reply_line, std::string_view name);

// True for stock firmware's answer to a command it does not know, such as
// the firmware check: `echo:Unknown command: "G802"` (the quotes and a
// carriage return before the line feed allowed for). The firmware the
// service was made for answers the check with a bare "ok".
bool IsUnknownCommandReply(std::string_view reply_line, std::string_view command);

// True for stock firmware's answer to "M27" while it prints from its card:
// "SD printing byte <a>/<b>". "Not SD printing" and anything else is false.
bool IsSdPrintingReply(std::string_view reply_line);

// What a line says of a print from the card, in answer to "M27".
enum class CardPrint {
  kUnstated,  // nothing: the "ok" of an earlier command, a report
  kRunning,   // "SD printing byte <a>/<b>" (a paused print too)
  kNone,      // "Not SD printing", or "M27" unknown: no card to print from
};
CardPrint CardPrintStated(std::string_view reply_line);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_FIRMWARE_SIGNS_H_
