#include "transmitter/gcode_commands.h"

namespace printer_link {

const std::map<std::string, std::string, std::less<>> GCodeCommands = {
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

const std::string& GCodeCommand(std::string_view name) {
  static const std::string kUnknown;
  auto it = GCodeCommands.find(name);
  return it == GCodeCommands.end() ? kUnknown : it->second;
}

std::string CommandLine(std::string_view name, std::string_view argument) {
  const std::string& text = GCodeCommand(name);
  std::string line;
  line.reserve(text.size() + argument.size() + 1);
  line.append(text);
  line.append(argument);
  line.push_back('\n');
  return line;
}

}  // namespace printer_link
