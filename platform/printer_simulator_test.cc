// The printer simulator of tools/, driven through our own serial port.
#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/line_reader.h"
#include "platform/serial_port.h"
#include "tests/printer_simulator_process.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;

// Sends `line` and reads `replies` reply lines; a failed read ends the list.
std::vector<std::string> Exchange(SerialPort* port, LineReader* reader,
                                  const std::string& line, int replies) {
  port->Write(line);
  std::vector<std::string> got;
  std::string reply;
  // The count is tested first, so no read waits for a line beyond the expected ones; the 5000 ms
  // limit is handed over afresh for each reply.
  while (static_cast<int>(got.size()) < replies &&
         reader->ReadLine(&reply, milliseconds(5000))) {
    got.push_back(reply);
  }
  return got;
}

using Lines = std::vector<std::string>;

// Runs a whole upload: the setup commands each on a port of their own, the file's lines over one
// port kept open, then the closing commands on fresh ports again.
TEST(PrinterSimulatorTest, StoresAnUploadOnItsSdCard) {
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  // Collects every line that went out, to be compared at the end with what the simulator received
  // across all the opens.
  std::string sent;
  auto step = [&](const std::string& line, const Lines& expected) {
    // A fresh open for every step, as the Z-offset requests do.
    auto port = OpenSerialPort(printer.PortPath());
    // A failed ASSERT inside the lambda leaves only this step; the test body goes on with the next
    // one.
    ASSERT_NE(port, nullptr);
    LineReader reader(port.get());
    EXPECT_EQ(Exchange(port.get(), &reader, line, expected.size()), expected)
        << line;
    sent += line;
  };
  step("G802\n", {"ok\n"});
  step("M21\n", {"echo:SD card ok\n", "ok\n"});
  step("M28 abcdef.g\n", {"Writing to file: abcdef.g\n", "ok\n"});

  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  // Each line probes one storage rule: N7 and *91 must be stripped, M851 must be stored instead of
  // setting the offset, and the CR of the last line must survive.
  for (const char* line : {"G28\n", "G1 X10 Y2.5 E0.4\n", "N7 M104 S200*91\n",
                           "M851 Z-2\n", "G1 Z0\r\n"}) {
    EXPECT_EQ(Exchange(port.get(), &reader, line, 1), Lines{"ok\n"}) << line;
    sent += line;
  }
  // The port is opened for exclusive use, so the next step could not open it while this one is
  // held.
  port->Close();

  step("M29 abcdef.g\n", {"Done saving file.\n"});
  step("M32 abcdef.g\n", {"ok\n"});
  EXPECT_EQ(printer.SdFiles(), Lines{"abcdef.g"});
  // File lines are stored as sent, without a line-number envelope and
  // without being taken for commands.
  EXPECT_EQ(printer.SdFile("abcdef.g"),
            "G28\nG1 X10 Y2.5 E0.4\nM104 S200\nM851 Z-2\nG1 Z0\r\n");
  // The raw record still has the "N7 ...*91" envelope that the stored file lacks.
  EXPECT_EQ(printer.ReceivedLines(), sent);
  EXPECT_EQ(printer.Stop(), 0);
}

TEST(PrinterSimulatorTest, ReportsAndSetsTheProbeOffset) {
  PrinterSimulatorProcess printer({"--z-offset", "-1.25"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  // The report is three lines: the first is not checked, the second carries the offset and the
  // last is the "ok".
  Lines report = Exchange(port.get(), &reader, "M851\n", 3);
  ASSERT_EQ(report.size(), 3u);
  // The newline in the pattern pins the end of the number, so "Z-1.255" would not pass for
  // "Z-1.25".
  EXPECT_NE(report[1].find("Z-1.25\n"), std::string::npos) << report[1];
  EXPECT_EQ(report[2], "ok\n");
  EXPECT_EQ(Exchange(port.get(), &reader, "M851 Z-0.4\n", 1), Lines{"ok\n"});
  EXPECT_EQ(Exchange(port.get(), &reader, "M500\n", 2).back(), "ok\n");
  // Asks again on the same connection, so the value must come from the M851 above and no longer
  // from the start option.
  report = Exchange(port.get(), &reader, "M851\n", 3);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_NE(report[1].find("Z-0.4\n"), std::string::npos) << report[1];
}

// Every case starts a simulator of its own, so a fault or a half-finished upload cannot reach the
// next case.
TEST(PrinterSimulatorTest, FaultsOnRequest) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;  // sent in order; replies of the last are checked
    // Their number also sets how many lines are read, so a case says nothing about output after
    // the last one listed.
    Lines replies;
  } cases[] = {
      {{"--fault", "sd-init-fail"}, {"M21\n"}, {"echo:SD init fail\n", "ok\n"}},
      {{"--fault", "open-failed"}, {"M28 abc.g\n"},
       {"open failed, File: abc.g.\n", "ok\n"}},
      {{"--fault", "write-error"}, {"M28 abc.g\n"},
       {"echo:error writing to file: abc.g\n", "ok\n"}},
      {{"--fault", "line-number"}, {"M28 abc.g\n"},
       {"Error:Line Number is not Last Line Number+1, Last Line: 0\n"}},
      {{"--fault", "lone-ok"}, {"M28 abc.g\n"}, {"ok\n"}},
      {{"--fault", "crlf-ok"}, {"G802\n"}, {"ok\r\n"}},
      {{"--echo"}, {"G802\n"}, {"echo:busy: processing\n", "ok\n"}},
      {{"--fault", "file-line-error", "--fault-line", "2"},
       {"M28 abc.g\n", "G28\n", "G1 Z5\n"}, {"Error:Line rejected\n"}},
      {{"--fault", "save-missing"}, {"M28 abc.g\n", "M29 abc.g\n"},
       {"Missing error message !!!!!!!\n"}},
      {{"--delay-ms", "20"}, {"M21\n"}, {"echo:SD card ok\n", "ok\n"}},
  };
  for (const Case& c : cases) {
    // Joins the first and last option as a label for failures: "--fault sd-init-fail", but "--echo
    // --echo" for a single option and "--fault 2" for the file-line-error case.
    const std::string name = c.options[0] + " " + c.options.back();
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started()) << name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << name;
    LineReader reader(port.get());
    // Sends all lines but the last. The one-line cases skip the loop; file-line-error sends M28
    // and G28 here and leaves "G1 Z5", the second file line, to the check below.
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) {
      port->Write(c.lines[i]);
      // Wait for this line's answer so it cannot be mistaken for the last's.
      std::string reply;
      // An answer may span several lines, as "Writing to file" followed by "ok" does for M28, so
      // reading goes on until a line that ends one.
      do {
        ASSERT_TRUE(reader.ReadLine(&reply, milliseconds(5000))) << name;
      } while (reply.find("ok") == std::string::npos &&
               reply.find("Error") == std::string::npos);
    }
    EXPECT_EQ(Exchange(port.get(), &reader, c.lines.back(), c.replies.size()),
              c.replies)
        << name;
  }
}

TEST(PrinterSimulatorTest, FallsSilentAfterSomeLines) {
  PrinterSimulatorProcess printer({"--silent-after", "1"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  EXPECT_EQ(Exchange(port.get(), &reader, "G802\n", 1), Lines{"ok\n"});
  port->Write("G802\n");
  std::string reply;
  // A passing run has to sit out this limit in full, hence far less than the 5000 ms used
  // elsewhere.
  EXPECT_FALSE(reader.ReadLine(&reply, milliseconds(300)));
  // Both lines arrived, so the silence lies in the answering and not in the receiving.
  EXPECT_EQ(printer.ReceivedLines(), "G802\nG802\n");
}

TEST(PrinterSimulatorTest, UnplugsAfterSomeLines) {
  PrinterSimulatorProcess printer({"--unplug-after", "1"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  EXPECT_EQ(Exchange(port.get(), &reader, "G802\n", 1), Lines{"ok\n"});
  port->Write("M21\n");
  std::string reply;
  EXPECT_FALSE(reader.ReadLine(&reply));  // no limit: the hang-up ends it
  // Checked before Stop() is called, so the exit is the simulator's own doing.
  EXPECT_TRUE(printer.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(printer.Stop(), 0);
}

}  // namespace
}  // namespace printer_link
