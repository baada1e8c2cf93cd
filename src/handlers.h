// The endpoint handlers and the adapter that binds them to the transmitter
// record.
#ifndef PRINTER_LINK_SRC_HANDLERS_H_
#define PRINTER_LINK_SRC_HANDLERS_H_

#include "src/http_types.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

// A handler bound to the one transmitter record. The only way a feature
// handler receives the record. The lower-case type name and the field named
// after its type are the adapter's long-standing names, kept for its callers.
struct serialTransferHandler {
  printer_link::SerialFileTransmitter& SerialFileTransmitter;
  void (*H)(printer_link::SerialFileTransmitter& transmitter,
            ResponseWriter& w, const Request& r);

  void ServeHTTP(ResponseWriter& w, const Request& r) const {
    H(SerialFileTransmitter, w, r);
  }
};

// 404 with "There's nothing here." for every path without a route.
void CatchAllHandler(ResponseWriter& w, const Request& r);

// JSON array of printer port names, or of the one code "PE0" or "PE3".
void GetAvailablePrintersHandler(SerialFileTransmitter& transmitter,
                                 ResponseWriter& w, const Request& r);

// Uploads `filepath` to the printer on `portname` and starts the print;
// answers when the run has ended.
void UsbTransferFileHandler(SerialFileTransmitter& transmitter,
                            ResponseWriter& w, const Request& r);

// Stops the server; the process then exits. Writes no response.
void StopServerHandler(SerialFileTransmitter& transmitter, ResponseWriter& w,
                       const Request& r);

// Asks the running upload to stop; answers at once. The run looks at the
// request before each line it cleans, after each answer from the printer,
// and while it waits on a quiet printer at least twice a second. It reports
// "PM4" first; with the port open it then reads the answers to the lines
// already sent (a window of numbered ones at most), closes the SD file when
// one was asked for and resets the printer. Without a running upload it
// does nothing.
void CancelFileTransferHandler(SerialFileTransmitter& transmitter,
                               ResponseWriter& w, const Request& r);

// Sets and saves `offsetValue` as the Z probe offset of `portname`, then homes.
void UpdateZAxis(SerialFileTransmitter& transmitter, ResponseWriter& w,
                 const Request& r);

// {"ZValue":...}: the printer's offset report line for `printername`.
void GetOffsetValue(SerialFileTransmitter& transmitter, ResponseWriter& w,
                    const Request& r);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_HANDLERS_H_
