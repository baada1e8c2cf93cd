// PLACEHOLDER: replaced by the Z-offset work.
#include "transmitter/serial_file_transmitter.h"
namespace printer_link {
std::unique_ptr<SerialPort> SerialFileTransmitter::ConnectToPrinter(const std::string&) { return nullptr; }
std::string SerialFileTransmitter::GetZOffsetValue(const std::string&) { return "PE1"; }
bool SerialFileTransmitter::UpdateZAxis(const std::string&, const std::string&) { return false; }
bool SerialFileTransmitter::SetZAxis(const std::string&, const std::string&) { return false; }
bool SerialFileTransmitter::SaveConfiguration(const std::string&) { return false; }
void SerialFileTransmitter::DoAutoHome(const std::string&) {}
void SerialFileTransmitter::MoveZAxisToHome(const std::string&) {}
}  // namespace printer_link
