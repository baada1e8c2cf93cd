#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/serial_port.h"
#include "src/handlers.h"
#include "tests/printer_simulator_process.h"
#include "tests/pty_peer.h"
#include "tests/status_capture.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;

Request QueryRequest(QueryValues query) {
  Request r;
  r.method = "GET";
  r.query = std::move(query);
  r.has_query = !r.query.empty();
  return r;
}

// The printer side of one exchange: waits for `expect`, then answers `reply`
// a moment later, so the service has discarded its input by then.
void Answer(PtyPeer* peer, const std::string& expect, const std::string& reply) {
  std::optional<std::string> got = peer->ReadLine();
  ASSERT_TRUE(got.has_value()) << "nothing arrived, expected " << expect;
  EXPECT_EQ(*got, expect);
  std::this_thread::sleep_for(milliseconds(100));
  if (!reply.empty()) peer->Write(reply);
}

class ZOffsetTest : public ::testing::Test {
 protected:
  ZOffsetTest() : transmitter_(Options()) {}

  TransmitterOptions Options() {
    TransmitterOptions options = capture_.Options();
    options.reply_silence_limit = milliseconds(3000);
    return options;
  }

  std::string ReadOffset(const std::string& port_name) {
    ResponseWriter w;
    GetOffsetValue(transmitter_, w,
                   QueryRequest({{"printername", port_name}}));
    const std::string* type = w.Header("Content-Type");
    EXPECT_TRUE(type && *type == "application/json");
    EXPECT_EQ(w.status(), 200);
    return w.body();
  }

  void Update(QueryValues query) {
    ResponseWriter w;
    UpdateZAxis(transmitter_, w, QueryRequest(std::move(query)));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
  }

  StatusCapture capture_;
  PtyPeer peer_;
  SerialFileTransmitter transmitter_;
};

TEST_F(ZOffsetTest, ReadReturnsSecondLineAfterDiscardEscapedAsJson) {
  struct Case {
    std::string reply;
    std::string body;
  } cases[] = {
      {"first\nsecond\n", "{\"ZValue\":\"second\\n\"}\n"},
      {"a\r\nZ-1.25\r\n", "{\"ZValue\":\"Z-1.25\\r\\n\"}\n"},
      {"skip\n<b>&\"q\\\t\x01\xff\n",
       "{\"ZValue\":\"\\u003cb\\u003e\\u0026\\\"q\\\\\\t\\u0001\\ufffd\\n\"}\n"},
  };
  for (const Case& c : cases) {
    std::thread printer([&] {
      // Stale bytes from before the command are discarded with the rest.
      Answer(&peer_, "M851\n", c.reply);
    });
    EXPECT_EQ(ReadOffset(peer_.Path()), c.body) << c.reply;
    printer.join();
  }
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(ZOffsetTest, ReadDropsWhatArrivedBeforeTheDiscard) {
  // A reply that is already waiting when the command goes out never counts.
  peer_.Write("stale one\nstale two\n");
  std::thread printer([&] { Answer(&peer_, "M851\n", "A\nB\n"); });
  EXPECT_EQ(ReadOffset(peer_.Path()), "{\"ZValue\":\"B\\n\"}\n");
  printer.join();
}

TEST_F(ZOffsetTest, ReadWithoutPortReportsPE1AsValueOnly) {
  EXPECT_EQ(ReadOffset(""), "{\"ZValue\":\"PE1\"}\n");
  ResponseWriter w;
  GetOffsetValue(transmitter_, w, QueryRequest({}));
  EXPECT_EQ(w.body(), "{\"ZValue\":\"PE1\"}\n");
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(ZOffsetTest, ReadFailsWithPE4WhenPrinterIsUnpluggedOrSilent) {
  std::thread unplug([&] {
    Answer(&peer_, "M851\n", "only one line\n");
    std::this_thread::sleep_for(milliseconds(100));
    peer_.Unplug();
  });
  EXPECT_EQ(ReadOffset(peer_.Path()), "{\"ZValue\":\"\"}\n");
  unplug.join();
  EXPECT_EQ(capture_.Err(), "PE4\n");

  // A printer that stays connected but sends one line only: the silence
  // limit ends the wait instead of holding the request for ever.
  PtyPeer quiet;
  std::thread printer([&] { Answer(&quiet, "M851\n", "one\n"); });
  EXPECT_EQ(ReadOffset(quiet.Path()), "{\"ZValue\":\"\"}\n");
  printer.join();
  EXPECT_EQ(capture_.Err(), "PE4\nPE4\n");
  EXPECT_EQ(capture_.Out(), "");
}

TEST_F(ZOffsetTest, UpdateSendsTheExactSequenceAndReportsPM3) {
  std::thread printer([&] {
    // Echo lines and an "ok" ended by a carriage return are passed over.
    Answer(&peer_, "M851 Z-1.25\n", "echo:busy\nok\r\nok\n");
    Answer(&peer_, "M500\n", "echo:Settings Stored\nok\n");
    Answer(&peer_, "G28\n", "");
    Answer(&peer_, "G1 Z0\n", "");
  });
  Update({{"offsetValue", "-1.25"}, {"portname", peer_.Path()}});
  printer.join();
  EXPECT_EQ(capture_.Out(), "PM3\n");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(ZOffsetTest, UpdateValueIsSentAsItStands) {
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"", "M851 Z\n"},         // no offsetValue at all
      {" 0.5", "M851 Z 0.5\n"}, // "+0.5" unescaped in a query
  };
  for (const Case& c : cases) {
    std::thread printer([&] {
      Answer(&peer_, c.line, "ok\n");
      Answer(&peer_, "M500\n", "ok\n");
      Answer(&peer_, "G28\n", "");
      Answer(&peer_, "G1 Z0\n", "");
    });
    Update({{"offsetValue", c.value}, {"portname", peer_.Path()}});
    printer.join();
  }
  EXPECT_EQ(capture_.Out(), "PM3\nPM3\n");
}

TEST_F(ZOffsetTest, UpdateWithLineBreakInValueSendsNothing) {
  for (const char* value : {"1\n", "0.5\rG28", "\n"}) {
    Update({{"offsetValue", value}, {"portname", peer_.Path()}});
  }
  EXPECT_FALSE(peer_.ReadLine(milliseconds(300)).has_value());
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(ZOffsetTest, PortHeldElsewhereGivesPE1AndSendsNothing) {
  std::unique_ptr<SerialPort> held = OpenSerialPort(peer_.Path());
  ASSERT_NE(held, nullptr);

  Update({{"offsetValue", "-1"}, {"portname", peer_.Path()}});
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_EQ(ReadOffset(peer_.Path()), "{\"ZValue\":\"PE1\"}\n");
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_FALSE(peer_.ReadLine(milliseconds(300)).has_value());

  // The holder's port is undisturbed.
  peer_.Write("still here\n");
  char buf[64];
  EXPECT_GT(held->Read(buf, sizeof buf, milliseconds(2000)), 0);
}

TEST_F(ZOffsetTest, PortHeldByRunningUploadGivesPE1AndUploadGoesOn) {
  // A printer slow enough that the upload is still streaming meanwhile.
  PrinterSimulatorProcess printer({"--delay-ms", "20"});
  ASSERT_TRUE(printer.Started());
  std::string gcode = (std::filesystem::temp_directory_path() /
                       ("zoffset_upload_" + std::to_string(getpid()) + ".gcode"))
                          .string();
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "G1 X" + std::to_string(i) + "\n";
  std::ofstream(gcode) << lines;
  std::thread upload(
      [&] { EXPECT_TRUE(transmitter_.Upload(gcode, printer.PortPath())); });
  std::this_thread::sleep_for(milliseconds(300));  // well into the lines

  Update({{"offsetValue", "-2"}, {"portname", printer.PortPath()}});
  EXPECT_EQ(ReadOffset(printer.PortPath()), "{\"ZValue\":\"PE1\"}\n");
  upload.join();
  std::filesystem::remove(gcode);

  EXPECT_EQ(capture_.Err(), "PE1\n");
  std::string out = capture_.Out();
  EXPECT_TRUE(out.ends_with("PM5\n")) << out;
  EXPECT_EQ(out.find("PM3"), std::string::npos);
  EXPECT_EQ(printer.ReceivedLines().find("M851"), std::string::npos);
  ASSERT_EQ(printer.SdFiles().size(), 1u);
  EXPECT_EQ(printer.SdFile(printer.SdFiles()[0]), lines);
}

TEST_F(ZOffsetTest, OnlyAnExactOkAnswersTheOffsetLine) {
  TransmitterOptions options = capture_.Options();
  options.reply_silence_limit = milliseconds(500);
  SerialFileTransmitter impatient(options);
  for (const char* reply : {"ok\r\n", "echo:ok\n", "OK\n", "ok \n"}) {
    std::thread printer([&] { Answer(&peer_, "M851 Z1\n", reply); });
    EXPECT_FALSE(impatient.UpdateZAxis("1", peer_.Path())) << reply;
    printer.join();
  }
  EXPECT_EQ(capture_.Err(), "PE4\nPE4\nPE4\nPE4\n");
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_FALSE(peer_.ReadLine(milliseconds(200)).has_value());  // no M500
}

TEST_F(ZOffsetTest, UpdateStopsWhenSavingFails) {
  std::thread printer([&] {
    Answer(&peer_, "M851 Z0.1\n", "ok\n");
    Answer(&peer_, "M500\n", "");
    peer_.Unplug();
  });
  Update({{"offsetValue", "0.1"}, {"portname", peer_.Path()}});
  printer.join();
  EXPECT_EQ(capture_.Err(), "PE4\n");
  EXPECT_EQ(capture_.Out(), "");  // no PM3, no moves
}

}  // namespace
}  // namespace printer_link
