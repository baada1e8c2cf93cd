// JSON output for the two endpoints that answer data. Strings escape "<", ">"
// and "&" as \u003c, \u003e and \u0026, and every byte that is not valid
// UTF-8 as \ufffd.
#ifndef PRINTER_LINK_TRANSMITTER_JSON_WRITER_H_
#define PRINTER_LINK_TRANSMITTER_JSON_WRITER_H_

#include <string>
#include <string_view>
#include <vector>

namespace printer_link {

// `text` as a quoted, escaped JSON string.
std::string JsonString(std::string_view text);

// A compact JSON array of `items` as strings: ["a","b"].
std::string JsonStringArray(const std::vector<std::string>& items);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_JSON_WRITER_H_
