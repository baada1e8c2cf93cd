// The host line-number protocol that stock open firmware asks for while it
// saves to its SD card: lines sent as "N<k> <line>*<checksum>", and the
// replies with which the firmware refuses a line and asks for it again.
#ifndef PRINTER_LINK_TRANSMITTER_LINE_NUMBERS_H_
#define PRINTER_LINK_TRANSMITTER_LINE_NUMBERS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace printer_link {

// Replaces *out with `line` (its line feed, if any, left out) numbered `number`:
// "N<number> <line>*<checksum>" and one line feed, the checksum being the
// XOR of every byte before "*", in decimal.
void BuildNumberedLine(std::int64_t number, std::string_view line, std::string* out);

// The envelope's two ends, for a line built otherwise: *out replaced with
// "N<number> ", and "*<sum>" and a line feed appended.
void StartNumberedLine(std::int64_t number, std::string* out);
void EndNumberedLine(unsigned char sum, std::string* out);

// True when `reply` is the refusal that asks for line numbers,
// "Error:No Checksum with line number, Last Line: <L>"; stores L.
bool AsksForLineNumbers(std::string_view reply, std::int64_t* last_line);

// True when `reply` is a refusal that states the firmware's count,
// "Error:<why>, Last Line: <L>" ("checksum mismatch", "Line Number is not
// Last Line Number+1", "No Checksum with line number"); stores L.
bool StatesLastLine(std::string_view reply, std::int64_t* last_line);

// True for the first line of a refusal of a numbered line: "Error:..." or,
// where the error line was lost, "Resend: <k>".
bool IsRefusal(std::string_view reply);

// True when `reply` is "Resend: <k>"; stores k.
bool IsResendRequest(std::string_view reply, std::int64_t* number);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_LINE_NUMBERS_H_
