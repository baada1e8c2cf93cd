/*
 * Builds the name-to-text map once from the constexpr table and turns a checked name into the line
 * to send. CommandLine gets its text through GCodeCommand, which looks it up in that map.
 */
#include "transmitter/gcode_commands.h"

namespace printer_link {

const std::map<std::string, std::string, std::less<>> GCodeCommands = [] {
  std::map<std::string, std::string, std::less<>> table;
  for (const auto& [name, text] : kGCodeCommandTable) {
    // emplace keeps the first entry if a name is repeated.
    table.emplace(std::string(name), std::string(text));
  }
  return table;
}();

const std::string& GCodeCommand(CommandName name) {
  // Every CommandName is in the table: it was checked when compiled.
  return GCodeCommands.find(name.view())->second;
}

std::string CommandLine(CommandName name, std::string_view argument) {
  const std::string& text = GCodeCommand(name);
  std::string line;
  line.reserve(text.size() + argument.size() + 1);
  line.append(text);
  line.append(argument);
  line.push_back('\n');
  return line;
}

}  // namespace printer_link
