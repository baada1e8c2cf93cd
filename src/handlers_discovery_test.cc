// The /getavailableprinters answer, from a sysfs tree to the response bytes.
#include <string>

#include "gtest/gtest.h"
#include "platform/sysfs_port_lister.h"
#include "src/handlers.h"
#include "src/http_types.h"
#include "tests/status_capture.h"
#include "tests/sysfs_fixture.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

// What one call produced: the response, and the text the status capture took from its two streams.
struct Answer {
  ResponseWriter response;
  std::string out, err;
};

// Runs the handler once against a fresh transmitter whose ports come from the tree at
// `sysfs_root`. The lister is declared before the transmitter, which is given its address, and so
// outlives it. The captured text is copied into the answer before the capture is destroyed.
Answer AskForPrinters(const std::string& sysfs_root, const Request& request = {}) {
  StatusCapture status;
  SysfsPortLister lister(sysfs_root);
  TransmitterOptions options = status.Options();
  options.port_lister = &lister;
  SerialFileTransmitter transmitter(options);
  transmitter.VendorPortID = "2341";
  Answer answer;
  GetAvailablePrintersHandler(transmitter, answer.response, request);
  answer.out = status.Out();
  answer.err = status.Err();
  return answer;
}

TEST(GetAvailablePrintersHandlerTest, AnswersJsonFromTheListing) {
  SysfsFixture no_ports;
  SysfsFixture no_printer;
  no_printer.AddTty("ttyS0", "platform/serial8250");
  no_printer.AddUsbTty("ttyUSB0", "1-2", "0403\n");
  // The blank after the ID matters: this port must not count as a match for "2341", so the tree
  // still answers PE0.
  no_printer.AddUsbTty("ttyACM5", "1-5", "2341 \n");
  SysfsFixture two_printers;
  two_printers.AddUsbTty("ttyACM1", "1-1", "2341\n");
  two_printers.AddUsbTty("ttyUSB0", "1-2", "1a86\n");
  // Added after ttyACM1 but expected ahead of it, so the listing cannot simply follow the order of
  // adding.
  two_printers.AddUsbTty("ttyACM0", "1-3", "2341\n");
  two_printers.AddTty("ttyS0", "platform/serial8250");

  // An existing tree without a matching port gives PE0, whether it is empty or holds other
  // devices; a root that does not exist gives PE3.
  struct Case {
    std::string root;
    std::string body;
  } cases[] = {
      {no_ports.root(), "[\"PE0\"]\n"},
      {no_printer.root(), "[\"PE0\"]\n"},
      {two_printers.root(), "[\"/dev/ttyACM0\",\"/dev/ttyACM1\"]\n"},
      {no_ports.root() + "/no-such-tree", "[\"PE3\"]\n"},
  };
  for (const Case& c : cases) {
    Answer answer = AskForPrinters(c.root);
    EXPECT_EQ(answer.response.body(), c.body) << c.root;
    EXPECT_EQ(answer.response.status(), 200);
    // An ASSERT, as the next check dereferences the pointer.
    ASSERT_NE(answer.response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*answer.response.Header("Content-Type"), "application/json");
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "");
  }
}

// The query names vendor 0403, yet the 2341 port is still listed: the vendor comes from the
// transmitter's VendorPortID alone.
TEST(GetAvailablePrintersHandlerTest, IgnoresMethodAndQuery) {
  SysfsFixture sys;
  sys.AddUsbTty("ttyACM0", "1-1", "2341\n");
  Request request;
  request.method = "DELETE";
  request.target = "/getavailableprinters?vendor=0403";
  request.path = "/getavailableprinters";
  request.raw_query = "vendor=0403";
  request.has_query = true;
  request.query = {{"vendor", "0403"}};
  EXPECT_EQ(AskForPrinters(sys.root(), request).response.body(),
            "[\"/dev/ttyACM0\"]\n");
}

}  // namespace
}  // namespace printer_link
