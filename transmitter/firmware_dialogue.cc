// PLACEHOLDER: replaced by the upload work.
#include "transmitter/serial_file_transmitter.h"
namespace printer_link {
std::string GenerateRandomString(std::int64_t) { return ""; }
std::string GenerateRandomStringSeeded(std::int64_t, std::int64_t) { return ""; }
void SerialFileTransmitter::SendLine(std::string_view) {}
bool SerialFileTransmitter::IsL2Working() { return false; }
bool SerialFileTransmitter::InitSDCard() { return false; }
bool SerialFileTransmitter::StartWritingSDCard() { return false; }
bool SerialFileTransmitter::StopWritingSDCard() { return false; }
bool SerialFileTransmitter::StartPrinting() { return false; }
void SerialFileTransmitter::ResetPrinter() {}
}  // namespace printer_link
