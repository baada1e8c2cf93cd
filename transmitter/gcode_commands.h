// The firmware commands the service sends, by name.
#ifndef PRINTER_LINK_TRANSMITTER_GCODE_COMMANDS_H_
#define PRINTER_LINK_TRANSMITTER_GCODE_COMMANDS_H_

#include <map>
#include <string>
#include <string_view>

namespace printer_link {

// Command name to G-code text; built before main() runs and never changed.
extern const std::map<std::string, std::string, std::less<>> GCodeCommands;

// The G-code text of `name`; empty for a name the table does not hold, so
// that a misspelt name sends a blank line rather than reading stray memory.
const std::string& GCodeCommand(std::string_view name);

// The line that sends `name`: its G-code text, `argument` right after it
// (with no blank: callers add one where the command wants it), a line feed.
std::string CommandLine(std::string_view name, std::string_view argument = {});

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_GCODE_COMMANDS_H_
