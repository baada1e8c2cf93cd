// Captures the status lines a transmitter writes, through two pipes.
#ifndef PRINTER_LINK_TESTS_STATUS_CAPTURE_H_
#define PRINTER_LINK_TESTS_STATUS_CAPTURE_H_

#include <string>

#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

class StatusCapture {
 public:
  StatusCapture();
  ~StatusCapture();

  // Options whose status fds write into this capture.
  TransmitterOptions Options() const;

  // Everything written so far to the program (stdout) and error (stderr)
  // side. Status writes are synchronous, so what a call wrote is here when it
  // returns. A pipe holds 64 KiB: read before writing more than that.
  std::string Out();
  std::string Err();

 private:
  static void Drain(int fd, std::string* into);

  int out_[2];
  int err_[2];
  std::string out_text_;
  std::string err_text_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_STATUS_CAPTURE_H_
