// Uploads and Z-offset steps against the printer simulator behaving as stock
// open firmware: line numbers required while saving, damaged lines, a file
// left saving by an upload cut off, and a board that reboots whenever its
// port opens.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/line_reader.h"
#include "platform/serial_port.h"
#include "tests/numbered_text.h"
#include "tests/printer_simulator_process.h"
#include "tests/status_capture.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;

class StockFirmwareTest : public ::testing::Test {
 protected:
  StockFirmwareTest() {
    dir_ = fs::temp_directory_path() /
           ("stock_firmware_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  ~StockFirmwareTest() override { fs::remove_all(dir_); }

  // A file of `lines` distinct lines; returns what the card must hold.
  std::string WriteGCode(int lines) {
    std::string content;
    for (int i = 0; i < lines; ++i) {
      content += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 7) +
                 " E0.0" + std::to_string(i % 10) + "\n";
    }
    std::ofstream(dir_ / "part.gcode", std::ios::binary) << content;
    return content;
  }

  // One whole upload to `printer`, as the handler runs it.
  bool Upload(SerialFileTransmitter* t, const PrinterSimulatorProcess& printer) {
    return t->Upload((dir_ / "part.gcode").string(), printer.PortPath());
  }

  fs::path dir_;
};

TEST_F(StockFirmwareTest, UploadsLandByteExactWithTheSameProgress) {
  const std::string content = WriteGCode(20000);
  std::string plain_progress;
  const struct {
    const char* label;
    std::vector<std::string> options;
  } cases[] = {
      {"plain firmware", {}},
      {"stock firmware", {"--require-line-numbers"}},
      {"stock firmware, one line in 500 damaged",
       {"--require-line-numbers", "--corrupt-every", "500"}},
      // Temperature reports, busy and wait lines between lines and their
      // "ok", plain and numbered.
      {"plain firmware talking on its own",
       {"--auto-report-ms", "2", "--chatter", "7"}},
      {"stock firmware talking on its own, one line in 300 damaged",
       {"--require-line-numbers", "--corrupt-every", "300", "--auto-report-ms",
        "2", "--chatter", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started());
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());
    ASSERT_TRUE(Upload(&t, printer));
    EXPECT_EQ(capture.Err(), "");
    std::string out = capture.Out();
    ASSERT_TRUE(out.ends_with("PM5\n")) << out;
    // Progress counts cleaned lines, whatever was sent again.
    if (plain_progress.empty()) plain_progress = out;
    EXPECT_EQ(out, plain_progress);
    ASSERT_EQ(printer.SdFiles().size(), 1u);
    EXPECT_EQ(printer.SdFile(printer.SdFiles()[0]), content);
  }
}

// Lines stock firmware would store or carry out otherwise than they are
// written, were they sent numbered: the file is refused once the check has
// told the firmware apart, before anything else goes out.
TEST_F(StockFirmwareTest, AFileTheEnvelopeCannotCarryIsRefusedBeforeAnyOfItIsSent) {
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"a count reset to the next line's number", "G1 X0\nM110 N5\nG1 X1\nG1 X2\n"},
      {"a count reset to 0", "G1 X0\nM110 N0\nG1 X1\n"},
      {"a count reset ahead", "M110 N100\nG1 X1\n"},
      // Its line escapes the order check: a copy of it behind a refusal
      // would be stored twice.
      {"a count reset to its own number", "M110\n"},
      {"a star inside", "M117 a*b\nG1 X1\n"},
      {"an M29 inside, moves behind it",
       "G1 X0\nM117 x M29 y\nG1 X1\nG1 X2\nG1 X3\nG1 X4\n"},
      {"96 bytes with its envelope", "M117 " + std::string(85, 'm') + "\n"},
      {"a carriage return inside", "G1 X0\nM117 a\rb\n"},
      {"a backspace", "M117 a\bb\n"},
      {"a NUL byte", std::string("M117 a\0b\n", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(dir_ / "part.gcode", std::ios::binary) << c.content;
    PrinterSimulatorProcess printer({"--require-line-numbers"});
    ASSERT_TRUE(printer.Started());
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());
    EXPECT_FALSE(Upload(&t, printer));
    EXPECT_EQ(capture.Err(), "PE2\n");
    EXPECT_EQ(capture.Out(), "");
    // Only the check went out: no file was asked for, no line sent.
    EXPECT_EQ(printer.ReceivedLines(), "G802\n");
    EXPECT_TRUE(printer.SdFiles().empty());
    // The port is free again.
    EXPECT_NE(OpenSerialPort(printer.PortPath()), nullptr);
  }
}

// Lines the envelope carries once their "\", '"' and "(" are escaped, or as
// they are although they look like what it cannot carry, land byte-exact;
// so does a line that fills the firmware's 95-byte line buffer exactly.
TEST_F(StockFirmwareTest, AFileTheEnvelopeCarriesLandsByteExact) {
  // The file's first line goes as N4, after "M110 N0", "M27", "M21" and
  // "M28".
  const std::string full = LineFilling(4, 95);
  ASSERT_FALSE(full.empty());
  const std::string content = full + "\n" +
                              "M117 back\\slash\\\n"
                              "M117 \"quoted\" (in parentheses)\n"
                              "M290 Z0.05\n"
                              "G1 X1 NX\n"
                              " G1 X2 \n";
  std::ofstream(dir_ / "part.gcode", std::ios::binary) << content;
  PrinterSimulatorProcess printer({"--require-line-numbers"});
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  SerialFileTransmitter t(capture.Options());
  ASSERT_TRUE(Upload(&t, printer));
  EXPECT_EQ(capture.Err(), "");
  EXPECT_TRUE(capture.Out().ends_with("PM5\n")) << capture.Out();
  EXPECT_EQ(printer.SdFile(t.Filename), content);
  EXPECT_NE(printer.ReceivedLines().find("N5 M117 back\\\\slash\\\\*"), std::string::npos)
      << printer.ReceivedLines();

  // One byte more no longer fits.
  std::ofstream(dir_ / "part.gcode", std::ios::binary) << LineFilling(4, 96) << "\n";
  StatusCapture refused;
  SerialFileTransmitter u(refused.Options());
  EXPECT_FALSE(Upload(&u, printer));
  EXPECT_EQ(refused.Err(), "PE2\n");
}

// A firmware that checks nothing gets every line as it is, whatever it
// holds, as before.
TEST_F(StockFirmwareTest, PlainLinesStillGoAsTheyAre) {
  const std::string content = std::string("G1 X0\nM110 N5\nM117 a*b\nM117 x M29 y\nM117 a\rb\n") +
                              "M117 back\\slash\n" + "M117 " + std::string(85, 'm') + "\n";
  std::ofstream(dir_ / "part.gcode", std::ios::binary) << content;
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  SerialFileTransmitter t(capture.Options());
  ASSERT_TRUE(Upload(&t, printer));
  EXPECT_EQ(capture.Err(), "");
  EXPECT_TRUE(capture.Out().ends_with("PM5\n")) << capture.Out();
  EXPECT_EQ(printer.SdFile(t.Filename), content);
  EXPECT_NE(printer.ReceivedLines().find("\n" + content), std::string::npos)
      << printer.ReceivedLines();
}

// Stock firmware refuses a damaged line when it reads it, before the "ok"s
// of the lines still in its command queue, and empties its receive buffer:
// behind a USB bridge, and with one line in 40 damaged on the way, every
// answer still finds its line.
TEST_F(StockFirmwareTest, RefusalsAheadOfQueuedLinesOksStillLandTheFileWhole) {
  const std::string content = WriteGCode(600);
  std::string first_progress;
  const struct {
    const char* latency_ms;
    const char* corrupt_every;
    const char* report_ms;  // between temperature reports; "0": none
  } cases[] = {
      {"16", "40", "0"},
      {"1", "40", "0"},
      // Reports during the wait for the count once lines were dropped:
      // no answer, so they must neither end nor stretch that wait.
      {"16", "20", "250"},
      {"1", "20", "100"},
      {"1", "20", "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("bridge latency ms ") + c.latency_ms + ", one line in " +
                 c.corrupt_every + " damaged, reports every " + c.report_ms + " ms");
    std::vector<std::string> options = {
        "--require-line-numbers", "--corrupt-every", c.corrupt_every, "--clear-rx-on-error",
        "--baud", "115200", "--usb-latency-ms", c.latency_ms, "--line-time-us", "2000",
        "--rx-buffer", "128"};
    if (std::string(c.report_ms) != "0") {
      options.insert(options.end(), {"--auto-report-ms", c.report_ms});
    }
    PrinterSimulatorProcess printer(options);
    ASSERT_TRUE(printer.Started());
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());
    ASSERT_TRUE(Upload(&t, printer));
    EXPECT_EQ(capture.Err(), "");
    if (first_progress.empty()) first_progress = capture.Out();
    EXPECT_EQ(capture.Out(), first_progress);
    EXPECT_TRUE(capture.Out().ends_with("PM5\n"));
    EXPECT_EQ(printer.SdFile(t.Filename), content);
    EXPECT_EQ(printer.Stop(), 0);
    // Lines were damaged and sent again, and nothing was lost to a full ring.
    EXPECT_TRUE(printer.Counts().starts_with("resends ")) << printer.Counts();
    EXPECT_NE(printer.Counts().find("dropped-bytes 0\n"), std::string::npos) << printer.Counts();
    EXPECT_GE(std::stol(printer.Counts().substr(8)), 600 / std::stol(c.corrupt_every))
        << printer.Counts();
  }
}

// A board that reads nothing for a while after each refusal (busy with its
// card or heaters) and empties its receive ring: each question is a refusal
// too, so one asked inside the stall stalls it again and is dropped by the
// next. The upload must not keep it stalled with questions: a few refusals
// per damaged line, where asking every 300 ms made five or more.
TEST_F(StockFirmwareTest, ABoardDeafAfterRefusalsIsNotAskedIntoStall) {
  const std::string content = WriteGCode(160);
  PrinterSimulatorProcess printer(
      {"--require-line-numbers", "--corrupt-every", "20", "--clear-rx-on-error",
       "--stall-after-refusal-ms", "400", "--baud", "115200", "--usb-latency-ms", "16",
       "--rx-buffer", "128"});
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  SerialFileTransmitter t(capture.Options());
  ASSERT_TRUE(Upload(&t, printer));
  EXPECT_TRUE(capture.Out().ends_with("PM5\n"));
  EXPECT_EQ(printer.SdFile(t.Filename), content);
  EXPECT_EQ(printer.Stop(), 0);
  ASSERT_TRUE(printer.Counts().starts_with("resends ")) << printer.Counts();
  const long damaged = 160 / 20;
  const long refusals = std::stol(printer.Counts().substr(8));
  EXPECT_GE(refusals, damaged) << printer.Counts();
  EXPECT_LE(refusals, 4 * damaged) << printer.Counts();
}

// What an upload cut off (the service killed, the cable pulled) leaves on
// stock firmware: a file open for saving, its port closed without "M29".
// An "ok" of the upload before (its print's start) may still be on its way,
// so the open is known only by its announcement, and the line's "ok" by
// coming after the open's.
void CutOffAnUpload(const PrinterSimulatorProcess& printer, const std::string& name) {
  std::unique_ptr<SerialPort> port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  std::string line;
  auto read_through = [&](const std::string& awaited) {
    do {
      ASSERT_TRUE(reader.ReadLine(&line, std::chrono::milliseconds(5000))) << awaited;
    } while (line != awaited);
  };
  port->Write("M110 N0\nM28 " + name + "\n");
  read_through("Writing to file: " + name + "\n");
  read_through("ok\n");
  port->Write("N1 G28*18\n");
  read_through("ok\n");
  port->Close();
}

TEST_F(StockFirmwareTest, UploadsAndZStepsAfterAnUploadCutOff) {
  const std::string content = WriteGCode(50);
  // With no delay at all the refusal of the read's "M851" comes before the
  // read has dropped what came earlier; behind a USB bridge, as a board is,
  // it comes in packets.
  const std::vector<std::string> links[] = {
      {"--require-line-numbers"},
      {"--require-line-numbers", "--baud", "115200", "--usb-latency-ms", "16"},
  };
  for (const std::vector<std::string>& link : links) {
    SCOPED_TRACE(link.size() == 1 ? "no delay" : "behind a USB bridge");
    PrinterSimulatorProcess printer(link);
    ASSERT_TRUE(printer.Started());
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());

    CutOffAnUpload(printer, "cut1.g");
    ASSERT_TRUE(Upload(&t, printer));
    EXPECT_TRUE(capture.Out().ends_with("PM5\n")) << capture.Out();
    EXPECT_EQ(printer.SdFile(t.Filename), content);
    EXPECT_EQ(printer.SdFile("cut1.g"), "G28\n");

    CutOffAnUpload(printer, "cut2.g");
    EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()),
              "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n");
    CutOffAnUpload(printer, "cut3.g");
    EXPECT_TRUE(t.UpdateZAxis("-0.8", printer.PortPath()));
    EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()),
              "  M851 X10.00 Y10.00 Z-0.80 ; (mm)\n");
    EXPECT_TRUE(capture.Out().ends_with("PM5\nPM3\n")) << capture.Out();
    EXPECT_EQ(capture.Err(), "");
    // Each saving was ended by one plain close, and each step asked again;
    // on a port known for stock firmware the update, like the upload, has
    // the plain check close the file and numbers every command after it,
    // its question about a print too, and the read asks for two reports.
    const std::string lines = printer.ReceivedLines();
    EXPECT_NE(lines.find("N1 G28*18\nG802\nM29\nG802\nN0 M110 N0*125\nN1 M27*23\nN2 M21*18\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("N1 G28*18\nM851\nM851\nM29\nM851\nM851\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("N1 G28*18\nG802\nM29\nG802\nN0 M110 N0*125\nN1 M27*23\n"
                         "N2 M851 Z-0.8*92\nN3 M500*37\nN4 G28*23\nN5 G1 Z0*103\n"),
              std::string::npos)
        << lines;
  }
}

// An upload cut off with numbered lines still queued on a board that takes
// 100 ms to write a line: their "ok"s come after the next open, one by one,
// as the bridge hands them over.
void CutOffWithLinesQueued(const PrinterSimulatorProcess& printer) {
  std::unique_ptr<SerialPort> port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  std::string line;
  for (const std::string sent : {"M110 N0\n", "M28 cut.g\n"}) {
    port->Write(sent);
    do {
      ASSERT_TRUE(reader.ReadLine(&line, std::chrono::milliseconds(5000))) << sent;
    } while (line != "ok\n");
  }
  std::string lines;
  for (int k = 1; k <= 6; ++k) lines += Numbered(k, "G1 X" + std::to_string(k));
  port->Write(lines);
  port->Close();
}

// Asks "M27" until the board says it no longer prints; false after 20 s.
bool WaitForThePrintToEnd(const PrinterSimulatorProcess& printer) {
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<SerialPort> port = OpenSerialPort(printer.PortPath());
    if (port == nullptr) return false;
    LineReader reader(port.get());
    port->DiscardInput();
    port->Write("M27\n");
    std::string line;
    bool idle = false;
    do {
      if (!reader.ReadLine(&line, std::chrono::milliseconds(5000))) return false;
      idle = idle || line == "Not SD printing\n";
    } while (line != "ok\n");
    port->Close();
    if (idle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(StockFirmwareTest, AnswersOfAnUploadCutOffAnswerNoStepAfterTheNextOpen) {
  const std::string content = WriteGCode(12);
  PrinterSimulatorProcess printer({"--require-line-numbers", "--baud", "115200",
                                   "--usb-latency-ms", "16", "--line-time-us", "100000",
                                   "--print-line-ms", "1000"});
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  SerialFileTransmitter t(capture.Options());

  CutOffWithLinesQueued(printer);
  EXPECT_TRUE(Upload(&t, printer));
  EXPECT_TRUE(capture.Out().ends_with("PM5\n")) << capture.Out();
  EXPECT_EQ(printer.SdFile(t.Filename), content);
  EXPECT_EQ(printer.SdFile("cut.g"), "G1 X1\nG1 X2\nG1 X3\nG1 X4\nG1 X5\nG1 X6\n");
  // The check went out once the cut lines were answered: refused, as the
  // file was left saving, it closed that file and was asked again, and its
  // own answer told stock firmware apart.
  EXPECT_NE(printer.ReceivedLines().find("N6 G1 X6*96\nG802\nM29\nG802\nN0 M110 N0*125\nN1 M27*23\n"),
            std::string::npos)
      << printer.ReceivedLines();
  EXPECT_TRUE(t.IsKnownStockPort(printer.PortPath()));

  // While the file prints, an update moves nothing: it asks, numbered
  // behind the plain check, and the board's long lines hold it off.
  const std::string before_update = printer.ReceivedLines();
  EXPECT_FALSE(t.UpdateZAxis("-0.8", printer.PortPath()));
  EXPECT_EQ(capture.Err(), "PE1\n");
  const std::string asked = printer.ReceivedLines().substr(before_update.size());
  EXPECT_TRUE(asked.starts_with("G802\n")) << asked;
  EXPECT_NE(asked.find("\nN0 M110 N0*125\nN1 M27*23\n"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("M851"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("G28"), std::string::npos) << asked;

  // The Z steps after a cut of their own, once the print is over.
  ASSERT_TRUE(WaitForThePrintToEnd(printer));
  CutOffWithLinesQueued(printer);
  EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()), "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n");
  CutOffWithLinesQueued(printer);
  EXPECT_TRUE(t.UpdateZAxis("-0.8", printer.PortPath()));
  EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()), "  M851 X10.00 Y10.00 Z-0.80 ; (mm)\n");
  EXPECT_TRUE(capture.Out().ends_with("PM5\nPM3\n")) << capture.Out();
  EXPECT_EQ(capture.Err(), "PE1\n");
}

// A service restarted while the printer prints (the host restarted, the PC
// slept) has never uploaded through the port; its update must not home in
// the middle of the print either.
TEST_F(StockFirmwareTest, UpdateOfARestartedServiceMovesNothingWhileAPrintRuns) {
  WriteGCode(60);
  PrinterSimulatorProcess printer({"--require-line-numbers", "--print-line-ms", "200"});
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  {
    SerialFileTransmitter uploader(capture.Options());
    ASSERT_TRUE(Upload(&uploader, printer));
  }
  SerialFileTransmitter restarted(capture.Options());
  const std::string before = printer.ReceivedLines();
  EXPECT_FALSE(restarted.UpdateZAxis("-0.8", printer.PortPath()));
  EXPECT_EQ(capture.Err(), "PE1\n");
  EXPECT_EQ(printer.ReceivedLines().substr(before.size()), "M27\n");
}

TEST_F(StockFirmwareTest, BoardThatRebootsOnOpenGetsTheLostCommandAgain) {
  const std::string content = WriteGCode(3);
  PrinterSimulatorProcess printer({"--reboot-on-open"});
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  SerialFileTransmitter t(capture.Options());
  ASSERT_TRUE(Upload(&t, printer));
  EXPECT_EQ(capture.Out(), "Pct:0\nPct:34\nPct:67\nPM5\n");
  EXPECT_EQ(capture.Err(), "");
  EXPECT_EQ(printer.SdFile(t.Filename), content);
  EXPECT_TRUE(printer.ReceivedLines().starts_with("G802\nG802\nM21\n"))
      << printer.ReceivedLines();

}

TEST_F(StockFirmwareTest, ZOffsetStepsOnABoardThatRebootsOnOpen) {
  PrinterSimulatorProcess printer({"--reboot-on-open"});
  ASSERT_TRUE(printer.Started());
  StatusCapture capture;
  SerialFileTransmitter t(capture.Options());
  // Each awaited step, the print question too, is sent again on its own
  // fresh open; the moves are not awaited, so the board loses them in its
  // boot.
  EXPECT_TRUE(t.UpdateZAxis("-0.5", printer.PortPath()));
  EXPECT_EQ(printer.ReceivedLines(),
            "M27\nM27\nM851 Z-0.5\nM851 Z-0.5\nM500\nM500\nG28\nG1 Z0\n");
  std::string before = printer.ReceivedLines();
  EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()),
            "echo:  Probe X0.00 Y0.00 Z-0.5\n");
  EXPECT_EQ(printer.ReceivedLines().substr(before.size()), "M851\nM851\n");
  EXPECT_EQ(capture.Out(), "PM3\n");
  EXPECT_EQ(capture.Err(), "");
}

// A plain command is carried out as it arrives: one bit off, "M851 Z-0.85"
// sets -0.84, which "M500" then saves. On a port an upload has shown to
// run stock firmware the update numbers its commands, so the damaged one
// is refused and sent again.
TEST_F(StockFirmwareTest, ZUpdateOnAKnownStockPortHasADamagedCommandSentAgain) {
  WriteGCode(3);
  const struct {
    const char* damaged;   // the first line holding it arrives one bit off
    std::string twice;     // so it goes out twice
  } cases[] = {
      {"M851 Z", "N2 M851 Z-0.85*105\nN2 M851 Z-0.85*105\n"},
      {"M500", "N3 M500*37\nN3 M500*37\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    PrinterSimulatorProcess printer({"--require-line-numbers", "--corrupt-command", c.damaged});
    ASSERT_TRUE(printer.Started());
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());
    ASSERT_TRUE(Upload(&t, printer));
    ASSERT_TRUE(t.IsKnownStockPort(printer.PortPath()));
    const std::string before = printer.ReceivedLines();
    EXPECT_TRUE(t.UpdateZAxis("-0.85", printer.PortPath()));
    EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()), "  M851 X10.00 Y10.00 Z-0.85 ; (mm)\n");
    EXPECT_NE(printer.ReceivedLines().find(c.twice, before.size()), std::string::npos)
        << printer.ReceivedLines().substr(before.size());
    EXPECT_TRUE(capture.Out().ends_with("PM5\nPM3\n")) << capture.Out();
    EXPECT_EQ(capture.Err(), "");
  }
}

// A report one bit off on the way back still reads as an offset: on a port
// known for stock firmware the read returns one only when two agree, and
// asks three times at most.
TEST_F(StockFirmwareTest, ZReadOnAKnownStockPortTakesAReportTwoAgreeOn) {
  WriteGCode(3);
  const struct {
    const char* damaged_reports;
    const char* value;  // empty: no value, "PE4"
    const char* asked;
    const char* err;
  } cases[] = {
      {"0", "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n", "M851\nM851\n", ""},
      {"1", "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n", "M851\nM851\nM851\n", ""},
      {"3", "", "M851\nM851\nM851\n", "PE4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged_reports);
    PrinterSimulatorProcess printer(
        {"--require-line-numbers", "--corrupt-reports", c.damaged_reports});
    ASSERT_TRUE(printer.Started());
    StatusCapture capture;
    SerialFileTransmitter t(capture.Options());
    ASSERT_TRUE(Upload(&t, printer));
    ASSERT_TRUE(t.IsKnownStockPort(printer.PortPath()));
    const std::string before = printer.ReceivedLines();
    EXPECT_EQ(t.GetZOffsetValue(printer.PortPath()), c.value);
    EXPECT_EQ(printer.ReceivedLines().substr(before.size()), c.asked);
    EXPECT_EQ(capture.Err(), c.err);
  }
}

}  // namespace
}  // namespace printer_link
