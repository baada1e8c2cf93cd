/*
 * Cuts the next command out of the held text, moving the read position past every line it
 * examines.
 */
#include "tools/sd_print.h"

namespace printer_link {

bool SdPrint::Fetch(std::string* command) {
  while (HasMore()) {
    const std::size_t end = content_.find_first_of("\r\n", read_);
    const std::size_t stop = end == std::string::npos ? content_.size() : end;
    std::string line = content_.substr(read_, stop - read_);
    read_ = end == std::string::npos ? stop : stop + 1;
    // With no ';', min turns npos into the size, erasing nothing.
    line.erase(std::min(line.find(';'), line.size()));
    if (line.empty()) continue;
    *command = std::move(line);
    return true;
  }
  return false;
}

}  // namespace printer_link
