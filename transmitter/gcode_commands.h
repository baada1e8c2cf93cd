// The firmware commands the service sends, by name.
#ifndef PRINTER_LINK_TRANSMITTER_GCODE_COMMANDS_H_
#define PRINTER_LINK_TRANSMITTER_GCODE_COMMANDS_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace printer_link {

// Command name and G-code text, the one source of the table below.
inline constexpr std::pair<std::string_view, std::string_view>
    kGCodeCommandTable[] = {
        {"L2", "G802"},
        {"InitSDCard", "M21"},
        {"ReleaseSDCard", "M22"},
        {"StartWritingSD", "M28"},
        {"StopWritingSD", "M29"},
        {"StartPrinting", "M32"},
        {"ResetPrinter", "G801"},
        {"SetZAxis", "M851 Z"},
        {"SaveConfiguration", "M500"},
        {"LoadConfiguration", "M501"},
        {"ReadZAxis", "M851"},
        {"AutoHome", "G28"},
        {"HomeZAxis", "G1 Z0"},
        {"DeleteFile", "M30"},
};

// Command name to G-code text; built before main() runs and never changed.
extern const std::map<std::string, std::string, std::less<>> GCodeCommands;

// A name of the table, checked when the program is compiled: a misspelt
// name does not build, so it can never go out as a blank command line.
class CommandName {
 public:
  consteval CommandName(const char* name) : name_(name) {  // NOLINT: implicit
    bool known = false;
    for (const auto& entry : kGCodeCommandTable) known = known || entry.first == name_;
    if (!known) throw "not a name of the command table";
  }

  std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

// The G-code text of `name`.
const std::string& GCodeCommand(CommandName name);

// The line that sends `name`: its G-code text, `argument` right after it
// (with no blank: callers add one where the command wants it), a line feed.
std::string CommandLine(CommandName name, std::string_view argument = {});

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_GCODE_COMMANDS_H_
