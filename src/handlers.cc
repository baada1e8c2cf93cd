#include "src/handlers.h"

#include "transmitter/json_writer.h"

namespace printer_link {

void CatchAllHandler(ResponseWriter& w, const Request&) {
  w.WriteHeader(404);
  w.Write("There's nothing here.");
}

void GetAvailablePrintersHandler(SerialFileTransmitter& fTransmitter,
                                 ResponseWriter& w, const Request&) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = JsonStringArray(fTransmitter.GetAvailablePrinters());
  body.push_back('\n');
  w.Write(body);
}

void UsbTransferFileHandler(SerialFileTransmitter& fTransmitter,
                            ResponseWriter&, const Request& r) {
  fTransmitter.Upload(r.QueryValue("filepath"), r.QueryValue("portname"));
}

void StopServerHandler(SerialFileTransmitter& fTransmitter, ResponseWriter&,
                       const Request&) {
  if (fTransmitter.PrinterWebServer) fTransmitter.PrinterWebServer->Shutdown();
}

void CancelFileTransferHandler(SerialFileTransmitter& fTransmitter,
                               ResponseWriter&, const Request&) {
  fTransmitter.RequestCancel();
}

void UpdateZAxis(SerialFileTransmitter& fTransmitter, ResponseWriter&,
                 const Request& r) {
  fTransmitter.UpdateZAxis(r.QueryValue("offsetValue"),
                           r.QueryValue("portname"));
}

void GetOffsetValue(SerialFileTransmitter& fTransmitter, ResponseWriter& w,
                    const Request& r) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = "{\"ZValue\":";
  body += JsonString(fTransmitter.GetZOffsetValue(r.QueryValue("printername")));
  body += "}\n";
  w.Write(body);
}

}  // namespace printer_link
