#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/serial_port.h"
#include "tests/fake_serial_port.h"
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

// The port name that opens the fake printer; any other opens a real port.
const char kFakePort[] = "/dev/fake-printer";

// `text` as a JSON string: the escapes these tests meet.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Every Z step opens its port anew: the fake printer is one wire that each
// open of kFakePort reconnects, so `written` holds the whole sequence.
// Replies are held until the service reads, as from a printer that takes a
// moment to answer; ReadHearsAnAnswerThatComesAtOnce lets them come at once.
class ZOffsetTest : public ::testing::Test {
 protected:
  ZOffsetTest() : transmitter_(Options()) {
    wire_->hold_replies = true;
    wire_->responder = [this](const std::string& line) {
      auto it = replies_.find(line);
      return it == replies_.end() ? std::string() : it->second;
    };
  }

  TransmitterOptions Options() {
    TransmitterOptions options = capture_.Options();
    options.reply_silence_limit = milliseconds(3000);
    options.open_serial_port =
        [this](const std::string& name) -> std::unique_ptr<SerialPort> {
      if (name != kFakePort) return OpenSerialPort(name);
      ++opens_;
      wire_->closed = false;
      return std::make_unique<FakeSerialPort>(wire_);
    };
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
  std::shared_ptr<FakeWire> wire_ = std::make_shared<FakeWire>();
  std::map<std::string, std::string> replies_;  // written line -> reply
  int opens_ = 0;
  SerialFileTransmitter transmitter_;
};

TEST_F(ZOffsetTest, ReadReturnsTheSecondLineAfterTheCommandEscapedAsJson) {
  struct Case {
    std::string stale;  // already waiting when the command goes out
    std::string reply;
    std::string body;
  } cases[] = {
      {"", "first\nsecond\n", "{\"ZValue\":\"second\\n\"}\n"},
      {"stale one\nstale two\n", "A\nB\n", "{\"ZValue\":\"B\\n\"}\n"},
      {"half a li", "a\r\nZ-1.25\r\n", "{\"ZValue\":\"Z-1.25\\r\\n\"}\n"},
      {"", "skip\n<b>&\"q\\\t\x01\xff\n",
       "{\"ZValue\":\"\\u003cb\\u003e\\u0026\\\"q\\\\\\t\\u0001\\ufffd\\n\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    wire_->written.clear();
    wire_->input = c.stale;
    replies_ = {{"M851\n", c.reply}};
    EXPECT_EQ(ReadOffset(kFakePort), c.body);
    EXPECT_EQ(wire_->written, std::vector<std::string>{"M851\n"});
    EXPECT_TRUE(wire_->closed);
  }
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "");
}

// Lines a printer says on its own and echo lines on other matters are no
// answer; a line that states the offset is the answer wherever it comes.
TEST_F(ZOffsetTest, ReadGivesTheOffsetReportPastOtherLines) {
  const std::string report = "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n";
  const std::string temperature = "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n";
  struct Case {
    std::string reply;
    std::string value;
  } cases[] = {
      {report + "ok\n", report},  // stock firmware
      {"echo:  M851 X10.00 Y10.00 Z-1.25 ; (mm)\nok\n",
       "echo:  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n"},
      {temperature + "echo: cold extrusion prevented\necho:busy: processing\n"
           "wait\necho:Unknown command: \"X\"\n" + report + "ok\n",
       report},
      // A firmware without such a report: its second line of its own.
      {"echo:Probe offset (mm):\necho:  Probe X0.00 Y0.00 Z-1.25\nok\n",
       "echo:  Probe X0.00 Y0.00 Z-1.25\n"},
      {temperature + "A\n" + " " + temperature + "wait\nB\nok\n", "B\n"},
      // The late answer to the print's start of the upload just before.
      {"echo:Now fresh file: a.g\nFile opened: a.g Size: 15520\nFile selected\n"
       "ok\necho: cold extrusion prevented\n" + report + "ok\n",
       report},
      // The "ok"s of an upload's lines still in flight when it was cut off.
      {"ok\nok\n" + report + "ok\n", report},
      {"ok\nA\nok\nB\n", "B\n"},
      // A refusal of a line of an upload cut off, its request for the line lost.
      {"Error:checksum mismatch, Last Line: 1615\nA\nB\nok\n", "B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    replies_ = {{"M851\n", c.reply}};
    EXPECT_EQ(ReadOffset(kFakePort), "{\"ZValue\":" + Quoted(c.value) + "}\n");
  }
  EXPECT_EQ(capture_.Err(), "");
}

// Stock firmware left saving by an upload that was cut off refuses every
// plain line but "M29"; a plain "M29" ends the saving, "Done saving file.".
TEST_F(ZOffsetTest, StepsCloseAFileLeftSavingAndAskOnce) {
  const std::string refusal =
      "Error:No Checksum with line number, Last Line: 1613\nResend: 1614\nok\n";
  const std::string report = "  M851 X10.00 Y10.00 Z-0.50 ; (mm)\n";
  for (bool m29_closes : {true, false}) {
    SCOPED_TRACE(m29_closes ? "M29 closes" : "refused for ever");
    bool saving = true;
    wire_->written.clear();
    wire_->responder = [&](const std::string& line) -> std::string {
      if (line == "M29\n") {
        std::string closed = saving ? "Done saving file.\nok\n" : "ok\n";
        saving = !m29_closes;
        return closed;
      }
      if (saving) return refusal;
      return line == "M851\n" ? report + "ok\n" : "ok\n";
    };
    size_t out_before = capture_.Out().size(), err_before = capture_.Err().size();
    Update({{"offsetValue", "-0.5"}, {"portname", kFakePort}});
    saving = true;
    wire_->held.clear();  // the moves' answers, long gone when the read comes
    std::string read = ReadOffset(kFakePort);
    if (m29_closes) {
      EXPECT_EQ(wire_->written,
                (std::vector<std::string>{"M27\n", "M29\n", "M27\n", "M851 Z-0.5\n",
                                          "M500\n", "G28\n", "G1 Z0\n",
                                          "M851\n", "M29\n", "M851\n"}));
      EXPECT_EQ(capture_.Out().substr(out_before), "PM3\n");
      EXPECT_EQ(capture_.Err().substr(err_before), "");
      EXPECT_EQ(read, "{\"ZValue\":" + Quoted(report) + "}\n");
    } else {
      // Never a value, a move or "PM3" taken from a refusal.
      EXPECT_EQ(wire_->written,
                (std::vector<std::string>{"M27\n", "M29\n", "M27\n",
                                          "M851\n", "M29\n", "M851\n"}));
      EXPECT_EQ(capture_.Out().substr(out_before), "");
      EXPECT_EQ(capture_.Err().substr(err_before), "PE4\nPE4\n");
      EXPECT_EQ(read, "{\"ZValue\":\"\"}\n");
    }
    EXPECT_TRUE(wire_->closed);
  }
}

// A printer that answers as the command arrives, before the read can drop
// what came earlier: the earlier lines go, the answer is heard, also when it
// is the refusal of a firmware left saving.
TEST_F(ZOffsetTest, ReadHearsAnAnswerThatComesAtOnce) {
  const std::string report = "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n";
  const std::string refusal =
      "Error:No Checksum with line number, Last Line: 7\nResend: 8\nok\n";
  wire_->hold_replies = false;
  for (bool left_saving : {false, true}) {
    SCOPED_TRACE(left_saving ? "left saving" : "plain");
    bool saving = left_saving;
    wire_->written.clear();
    wire_->input = "stale one\nstale two\n";
    wire_->responder = [&](const std::string& line) -> std::string {
      if (line == "M29\n") {
        saving = false;
        return "Done saving file.\nok\n";
      }
      if (saving) return refusal;
      return line == "M851\n" ? report + "ok\n" : "ok\n";
    };
    EXPECT_EQ(ReadOffset(kFakePort), "{\"ZValue\":" + Quoted(report) + "}\n");
    const std::vector<std::string> sent =
        left_saving ? std::vector<std::string>{"M851\n", "M29\n", "M851\n"}
                    : std::vector<std::string>{"M851\n"};
    EXPECT_EQ(wire_->written, sent);
  }
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(ZOffsetTest, ReadWithoutPortReportsPE1AsValueOnly) {
  EXPECT_EQ(ReadOffset(""), "{\"ZValue\":\"PE1\"}\n");
  ResponseWriter w;
  GetOffsetValue(transmitter_, w, QueryRequest({}));
  EXPECT_EQ(w.body(), "{\"ZValue\":\"PE1\"}\n");
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(ZOffsetTest, ReadFailsWithPE4WhenThePrinterFallsSilent) {
  replies_ = {{"M851\n", "only one line\n"}};
  EXPECT_EQ(ReadOffset(kFakePort), "{\"ZValue\":\"\"}\n");
  EXPECT_TRUE(wire_->closed);
  EXPECT_EQ(capture_.Err(), "PE4\n");
  EXPECT_EQ(capture_.Out(), "");
}

TEST_F(ZOffsetTest, ReadFailsWithPE4WhenThePrinterIsUnplugged) {
  PtyPeer peer;
  std::thread printer([&] {
    EXPECT_EQ(peer.ReadLine(), "M851\n");
    peer.Write("only one line\n");
    peer.Unplug();
  });
  EXPECT_EQ(ReadOffset(peer.Path()), "{\"ZValue\":\"\"}\n");
  printer.join();
  EXPECT_EQ(capture_.Err(), "PE4\n");
  EXPECT_EQ(capture_.Out(), "");
}

TEST_F(ZOffsetTest, UpdateExchanges) {
  const std::vector<std::string> kWhole = {"M500\n", "G28\n", "G1 Z0\n"};
  const struct {
    const char* label;
    std::string value;
    std::map<std::string, std::string> replies;
    std::vector<std::string> written;
    const char* out;
    const char* err;
  } cases[] = {
      // Echo lines and an "ok" ended by a carriage return are passed over.
      {"whole sequence", "-1.25",
       {{"M851 Z-1.25\n", "echo:busy\nok\r\nok\n"},
        {"M500\n", "echo:Settings Stored\nok\n"}},
       {"M851 Z-1.25\n", "M500\n", "G28\n", "G1 Z0\n"}, "PM3\n", ""},
      {"no offsetValue at all", "", {{"M851 Z\n", "ok\n"}, {"M500\n", "ok\n"}},
       {"M851 Z\n", "M500\n", "G28\n", "G1 Z0\n"}, "PM3\n", ""},
      {"\"+0.5\" unescaped in a query", " 0.5",
       {{"M851 Z 0.5\n", "ok\n"}, {"M500\n", "ok\n"}},
       {"M851 Z 0.5\n", "M500\n", "G28\n", "G1 Z0\n"}, "PM3\n", ""},
      // Only an exact "ok" answers; then nothing more is sent.
      {"ok with CR", "1", {{"M851 Z1\n", "ok\r\n"}}, {"M851 Z1\n"}, "", "PE4\n"},
      {"echo:ok", "1", {{"M851 Z1\n", "echo:ok\n"}}, {"M851 Z1\n"}, "", "PE4\n"},
      {"upper-case OK", "1", {{"M851 Z1\n", "OK\n"}}, {"M851 Z1\n"}, "", "PE4\n"},
      {"ok and a blank", "1", {{"M851 Z1\n", "ok \n"}}, {"M851 Z1\n"}, "", "PE4\n"},
      {"saving unanswered", "0.1", {{"M851 Z0.1\n", "ok\n"}},
       {"M851 Z0.1\n", "M500\n"}, "", "PE4\n"},
      // A line break in the value would send the printer a second command.
      {"line feed", "1\n", {}, {}, "", ""},
      {"carriage return", "0.5\rG28", {}, {}, "", ""},
      {"only a line feed", "\n", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t out_before = capture_.Out().size(), err_before = capture_.Err().size();
    wire_->written.clear();
    opens_ = 0;
    // Every update that sends anything asks first whether a print runs; a
    // firmware that states nothing of one answers a bare "ok".
    replies_ = c.replies;
    replies_["M27\n"] = "ok\n";
    std::vector<std::string> written = c.written;
    if (!written.empty()) written.insert(written.begin(), "M27\n");
    Update({{"offsetValue", c.value}, {"portname", kFakePort}});
    EXPECT_EQ(wire_->written, written);
    // Each step opens and closes the port itself.
    EXPECT_EQ(opens_, static_cast<int>(written.size()));
    EXPECT_TRUE(wire_->closed || written.empty());
    EXPECT_EQ(capture_.Out().substr(out_before), c.out);
    EXPECT_EQ(capture_.Err().substr(err_before), c.err);
  }
}

// "ok"s that came before the command answer something else: a move of the
// update before, or lines of an upload cut off.
TEST_F(ZOffsetTest, UpdateTakesNoOkThatCameBeforeItsCommand) {
  wire_->input = "ok\nok\n";
  replies_ = {{"M27\n", "Not SD printing\nok\n"}, {"M851 Z-1\n", ""}};
  Update({{"offsetValue", "-1"}, {"portname", kFakePort}});
  EXPECT_EQ(wire_->written, (std::vector<std::string>{"M27\n", "M851 Z-1\n"}));
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "PE4\n");
}

// A bridge hands what it kept of an upload cut off (its "ok"s, a refusal
// of one of its lines) over only once the port is read from: after any
// discard. None of it answers a step, and no file is closed for it.
TEST_F(ZOffsetTest, StepsTakeNothingABridgeKeptFromBeforeTheOpen) {
  const std::string kept =
      "ok\nok\nok\nError:checksum mismatch, Last Line: 1615\nResend: 1616\nok\n";
  const std::string report = "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n";
  wire_->held = kept;
  replies_ = {{"M851\n", report + "ok\n"}};
  EXPECT_EQ(ReadOffset(kFakePort), "{\"ZValue\":" + Quoted(report) + "}\n");
  EXPECT_EQ(wire_->written, std::vector<std::string>{"M851\n"});

  // The print question goes unanswered: no kept "ok" stands in for its
  // answer, and nothing moves.
  wire_->written.clear();
  wire_->held = kept;
  replies_ = {{"M851 Z-1\n", "ok\n"}, {"M500\n", "ok\n"}};
  Update({{"offsetValue", "-1"}, {"portname", kFakePort}});
  EXPECT_EQ(wire_->written, std::vector<std::string>{"M27\n"});
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_EQ(capture_.Err(), "PE4\n");
}

// Every update asks "M27" first, on a port no upload of this process has
// met (the service restarted, a print started from the printer's menu):
// homing would bring the nozzle down on the part.
TEST_F(ZOffsetTest, UpdateWaitsForNoPrint) {
  const std::vector<std::string> whole = {"M27\n", "M851 Z-1\n", "M500\n",
                                          "G28\n", "G1 Z0\n"};
  const struct {
    const char* label;
    std::string value;
    std::string status;  // the answer to "M27" before its "ok"
    std::vector<std::string> written;
    const char* out;
    const char* err;
  } cases[] = {
      {"printing", "-1", "SD printing byte 4096/81920\n", {"M27\n"}, "", "PE1\n"},
      {"paused or printing, with a report between",
       "-1", "T:210.00 /210.00\nSD printing byte 0/81920\r\n", {"M27\n"}, "", "PE1\n"},
      // A move of the update before was still under way at the open.
      {"an earlier command's ok first", "-1", "ok\nSD printing byte 8/81920\n",
       {"M27\n"}, "", "PE1\n"},
      {"not printing", "-1", "Not SD printing\r\n", whole, "PM3\n", ""},
      {"no card support", "-1", "echo:Unknown command: \"M27\"\n", whole, "PM3\n", ""},
      // A firmware that states nothing: no state follows its "ok".
      {"no state", "-1", "", whole, "PM3\n", ""},
      {"a value that would send a second command", "1\nG28", "Not SD printing\n",
       {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t out_before = capture_.Out().size();
    const size_t err_before = capture_.Err().size();
    wire_->written.clear();
    opens_ = 0;
    replies_ = {{"M27\n", c.status + "ok\n"}, {"M851 Z-1\n", "ok\n"}, {"M500\n", "ok\n"}};
    Update({{"offsetValue", c.value}, {"portname", kFakePort}});
    EXPECT_EQ(wire_->written, c.written);
    // The question has an open of its own, as every step.
    EXPECT_EQ(opens_, static_cast<int>(c.written.size()));
    EXPECT_EQ(capture_.Out().substr(out_before), c.out);
    EXPECT_EQ(capture_.Err().substr(err_before), c.err);
  }

  // An unanswered question: nothing moves.
  wire_->written.clear();
  replies_.clear();
  Update({{"offsetValue", "-1"}, {"portname", kFakePort}});
  EXPECT_EQ(wire_->written, std::vector<std::string>{"M27\n"});
  EXPECT_TRUE(capture_.Err().ends_with("PE4\n"));
}

TEST_F(ZOffsetTest, UpdateWithoutPortReportsPE1) {
  Update({{"offsetValue", "-1"}, {"portname", ""}});
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_EQ(capture_.Out(), "");
}

TEST_F(ZOffsetTest, PortHeldElsewhereGivesPE1AndSendsNothing) {
  PtyPeer peer;
  std::unique_ptr<SerialPort> held = OpenSerialPort(peer.Path());
  ASSERT_NE(held, nullptr);

  Update({{"offsetValue", "-1"}, {"portname", peer.Path()}});
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_EQ(ReadOffset(peer.Path()), "{\"ZValue\":\"PE1\"}\n");
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_EQ(capture_.Out(), "");
  EXPECT_FALSE(peer.ReadLine(milliseconds(300)).has_value());

  // The holder's port is undisturbed.
  peer.Write("still here\n");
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
  // Until the card has the file open: from then on the run holds the port
  // for the 40 lines still to go.
  for (int i = 0; i < 3000 && printer.SdFiles().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }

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

// A printer that talks for ever without deciding: a step's wait ends at the
// exchange limit as a silent printer's would.
TEST(ZOffsetLimitTest, StepsThatNeverDecideEndAtTheExchangeLimit) {
  StatusCapture capture;
  auto wire = std::make_shared<FakeWire>();
  wire->endless = "echo:busy: processing\n";
  TransmitterOptions options = capture.Options();
  options.reply_silence_limit = milliseconds(200);
  options.exchange_limit = milliseconds(100);
  options.open_serial_port = [&](const std::string&) {
    wire->closed = false;
    return std::make_unique<FakeSerialPort>(wire);
  };
  SerialFileTransmitter t(options);
  // A board that only says it is busy is held by what it does: nothing
  // more is sent to it.
  EXPECT_FALSE(t.UpdateZAxis("-1", "/dev/fake"));
  EXPECT_EQ(capture.Err(), "PE1\n");
  EXPECT_EQ(wire->written, std::vector<std::string>{"M27\n"});
  EXPECT_TRUE(wire->closed);
  // Busy lines are no answer to the read either.
  EXPECT_EQ(t.GetZOffsetValue("/dev/fake"), "");
  EXPECT_EQ(capture.Err(), "PE1\nPE4\n");
  EXPECT_EQ(capture.Out(), "");
}

}  // namespace
}  // namespace printer_link
