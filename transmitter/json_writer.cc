// PLACEHOLDER: replaced by the discovery work.
#include "transmitter/json_writer.h"
namespace printer_link {
std::string JsonString(std::string_view) { return "\"\""; }
std::string JsonStringArray(const std::vector<std::string>&) { return "[]"; }
}  // namespace printer_link
