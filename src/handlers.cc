/*
 * Translates requests into calls on the transmitter: a handler reads the query values it needs,
 * passes them on and, if it has something to tell, fills in the ResponseWriter. Handlers that
 * leave the writer's parameter unnamed send no body or status of their own.
 */
#include "src/handlers.h"

#include "transmitter/json_writer.h"

namespace printer_link {

void CatchAllHandler(ResponseWriter& w, const Request&) {
  w.WriteHeader(404);
  w.Write("There's nothing here.");
}

void GetAvailablePrintersHandler(SerialFileTransmitter& transmitter,
                                 ResponseWriter& w, const Request&) {
  // Set here because the server labels an answer without a type as plain text.
  w.SetHeader("Content-Type", "application/json");
  std::string body = JsonStringArray(transmitter.GetAvailablePrinters());
  body.push_back('\n');
  w.Write(body);
}

void UsbTransferFileHandler(SerialFileTransmitter& transmitter,
                            ResponseWriter&, const Request& r) {
  transmitter.Upload(r.QueryValue("filepath"), r.QueryValue("portname"));
}

void StopServerHandler(SerialFileTransmitter& transmitter, ResponseWriter&,
                       const Request&) {
  // With no server attached to the record, the request does nothing.
  if (transmitter.PrinterWebServer) transmitter.PrinterWebServer->Shutdown();
}

void CancelFileTransferHandler(SerialFileTransmitter& transmitter,
                               ResponseWriter&, const Request&) {
  transmitter.RequestCancel();
}

void UpdateZAxis(SerialFileTransmitter& transmitter, ResponseWriter&,
                 const Request& r) {
  transmitter.UpdateZAxis(r.QueryValue("offsetValue"),
                           r.QueryValue("portname"));
}

void GetOffsetValue(SerialFileTransmitter& transmitter, ResponseWriter& w,
                    const Request& r) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = "{\"ZValue\":";
  // The object is pieced together by hand, so the printer's text has to pass through JsonString to
  // become a valid JSON value.
  body += JsonString(transmitter.GetZOffsetValue(r.QueryValue("printername")));
  body += "}\n";
  w.Write(body);
}

}  // namespace printer_link
