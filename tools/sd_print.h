// A file that stock firmware prints from its SD card. The board reads it a
// command at a time, whenever its command queue has room, as the firmware
// does: a line ends at a line feed or a carriage return, a ";" comment
// runs to the line's end, and lines left empty are passed over.
#ifndef PRINTER_LINK_TOOLS_SD_PRINT_H_
#define PRINTER_LINK_TOOLS_SD_PRINT_H_

#include <cstddef>
#include <string>

namespace printer_link {

class SdPrint {
 public:
  // `content` is the whole file; a file that did not open prints as an
  // empty one.
  explicit SdPrint(std::string content) : content_(std::move(content)) {}

  // Reads on to the end of the next command and puts it into *command.
  // False when what was left held none; it has been read all the same.
  bool Fetch(std::string* command);

  // True while bytes of the file are left to read.
  bool HasMore() const { return read_ < content_.size(); }

  // True once a Fetch has read the last byte, when the firmware queues the
  // print's end. Never for an empty file: the firmware reads nothing from
  // it, and reports it printing until something else ends the print.
  bool ReadOut() const { return !content_.empty() && !HasMore(); }

  // The file's bytes read so far, and all of them ("SD printing byte a/b").
  std::size_t bytes_read() const { return read_; }
  std::size_t size() const { return content_.size(); }

 private:
  std::string content_;
  std::size_t read_ = 0;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_SD_PRINT_H_
