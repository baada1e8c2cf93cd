// PLACEHOLDER: replaced by the upload work.
#include "transmitter/serial_file_transmitter.h"
namespace printer_link {
bool SerialFileTransmitter::TransferFile() { return false; }
void SerialFileTransmitter::SendCurrentLine() {}
bool SerialFileTransmitter::IsReadyToSend() { return false; }
void SerialFileTransmitter::ResetFileTransmitter() {}
void SerialFileTransmitter::PanicBufferRecover(std::string_view) {}
}  // namespace printer_link
