/*
 * Writes status codes to the two descriptors set in the options, keeps the mutex-guarded set of
 * ports known for stock firmware, and closes the upload's port.
 */
#include "transmitter/serial_file_transmitter.h"

#include "platform/stream_write.h"

namespace printer_link {

namespace {

// One write call per status line, so lines from different threads never mix.
void WriteStatusLine(int fd, std::string_view code) {
  std::string line;
  // One byte more for the line feed: "PE4" reserves 4.
  line.reserve(code.size() + 1);
  line.append(code);
  line.push_back('\n');
  WriteToStream(fd, line);
}

}  // namespace

SerialFileTransmitter::SerialFileTransmitter(const TransmitterOptions& options)
    : options_(options) {}

// Members are destroyed in reverse order of declaration, so run_ and its wire go before the Reader
// and UsbPort beneath them.
SerialFileTransmitter::~SerialFileTransmitter() = default;

void SerialFileTransmitter::SendErrorMessage(std::string_view error_code) {
  WriteStatusLine(options_.status_err_fd, error_code);
}

void SerialFileTransmitter::SendProgramMessage(
    std::string_view program_message) {
  WriteStatusLine(options_.status_out_fd, program_message);
}

bool SerialFileTransmitter::IsKnownStockPort(const std::string& port) const {
  std::lock_guard<std::mutex> lock(stock_ports_mutex_);
  return stock_ports_.count(port) != 0;
}

void SerialFileTransmitter::RememberStockPort(const std::string& port) {
  std::lock_guard<std::mutex> lock(stock_ports_mutex_);
  // Adding a port twice changes nothing.
  stock_ports_.insert(port);
}

void SerialFileTransmitter::CloseUSBPort() {
  // Closed but not reset, since Reader and the wire work over this object; null is skipped.
  if (UsbPort) UsbPort->Close();
}

}  // namespace printer_link
