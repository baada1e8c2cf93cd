// The printer simulator of tools/, driven through our own serial port.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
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

namespace printer_link {
namespace {

using std::chrono::milliseconds;

// Sends `line` and reads `replies` reply lines; a failed read ends the list.
std::vector<std::string> Exchange(SerialPort* port, LineReader* reader,
                                  const std::string& line, int replies) {
  port->Write(line);
  std::vector<std::string> got;
  std::string reply;
  while (static_cast<int>(got.size()) < replies &&
         reader->ReadLine(&reply, milliseconds(5000))) {
    got.push_back(reply);
  }
  return got;
}

using Lines = std::vector<std::string>;

TEST(PrinterSimulatorTest, StoresAnUploadOnItsSdCard) {
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  std::string sent;
  auto step = [&](const std::string& line, const Lines& expected) {
    // A fresh open for every step, as the Z-offset requests do.
    auto port = OpenSerialPort(printer.PortPath());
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
  for (const char* line : {"G28\n", "G1 X10 Y2.5 E0.4\n", "N1 M104 S200*102\n",
                           "M851 Z-2\n", "G1 Z0\r\n"}) {
    EXPECT_EQ(Exchange(port.get(), &reader, line, 1), Lines{"ok\n"}) << line;
    sent += line;
  }
  port->Close();

  step("M29 abcdef.g\n", {"Done saving file.\n", "ok\n"});
  step("M32 abcdef.g\n", {"ok\n"});
  EXPECT_EQ(printer.SdFiles(), Lines{"abcdef.g"});
  // File lines are stored as sent, without a line-number envelope and
  // without being taken for commands.
  EXPECT_EQ(printer.SdFile("abcdef.g"),
            "G28\nG1 X10 Y2.5 E0.4\nM104 S200\nM851 Z-2\nG1 Z0\r\n");
  EXPECT_EQ(printer.ReceivedLines(), sent);
  EXPECT_EQ(printer.Stop(), 0);
}

TEST(PrinterSimulatorTest, ReportsAndSetsTheProbeOffset) {
  PrinterSimulatorProcess printer({"--z-offset", "-1.25"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  Lines report = Exchange(port.get(), &reader, "M851\n", 3);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_NE(report[1].find("Z-1.25\n"), std::string::npos) << report[1];
  EXPECT_EQ(report[2], "ok\n");
  EXPECT_EQ(Exchange(port.get(), &reader, "M851 Z-0.4\n", 1), Lines{"ok\n"});
  EXPECT_EQ(Exchange(port.get(), &reader, "M500\n", 2).back(), "ok\n");
  report = Exchange(port.get(), &reader, "M851\n", 3);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_NE(report[1].find("Z-0.4\n"), std::string::npos) << report[1];
}

TEST(PrinterSimulatorTest, FaultsOnRequest) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;  // sent in order; replies of the last are checked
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
       {"Missing error message !!!!!!!\n", "ok\n"}},
      {{"--delay-ms", "20"}, {"M21\n"}, {"echo:SD card ok\n", "ok\n"}},
  };
  for (const Case& c : cases) {
    const std::string name = c.options[0] + " " + c.options.back();
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started()) << name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << name;
    LineReader reader(port.get());
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) {
      port->Write(c.lines[i]);
      // Wait for this line's answer so it cannot be mistaken for the last's.
      std::string reply;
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

// Sends `line` and reads every reply up to and including the plain "ok".
Lines UntilOk(SerialPort* port, LineReader* reader, const std::string& line) {
  port->Write(line);
  Lines got;
  std::string reply;
  while (reader->ReadLine(&reply, milliseconds(5000))) {
    got.push_back(reply);
    if (reply == "ok\n") break;
  }
  return got;
}

Lines ResendReplies(const std::string& error, long last) {
  return {"Error:" + error + ", Last Line: " + std::to_string(last) + "\n",
          "Resend: " + std::to_string(last + 1) + "\n", "ok\n"};
}

TEST(PrinterSimulatorTest, ChecksNumberedLinesAsStockFirmwareDoes) {
  const Lines ok = {"ok\n"};
  const Lines saved = {"Done saving file.\n", "ok\n"};
  const std::string mismatch = "checksum mismatch";
  const std::string no_checksum = "No Checksum with line number";
  const std::string out_of_order = "Line Number is not Last Line Number+1";
  struct Step {
    std::string line;
    Lines replies;
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<Step> steps;
    std::string sd_file;  // content of a.g at the end
  } cases[] = {
      {"plain firmware takes both kinds",
       {},
       {{Numbered(-1, "M110"), ok},
        {Numbered(0, "M28 a.g"), {"Writing to file: a.g\n", "ok\n"}},
        {"G28\n", ok},
        {Numbered(1, "G1 X1", 1), ResendReplies(mismatch, 0)},
        {Numbered(1, "G1 X1"), ok},
        {"M29 a.g\n", saved}},
       "G28\nG1 X1\n"},
      {"strict firmware while saving",
       {"--require-line-numbers"},
       {{"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
        {"G28\n", ResendReplies(no_checksum, 0)},
        {"M110 N0\n", ResendReplies(no_checksum, 0)},
        {Numbered(1, "G28"), ok},
        {Numbered(3, "G1 X1"), ResendReplies(out_of_order, 1)},
        {Numbered(2, "G1 X1", 1), ResendReplies(mismatch, 1)},
        {"N2 G1 X1\n", ResendReplies(no_checksum, 1)},
        {Numbered(2, "G1 X1"), ok},
        {Numbered(9, "M110 N20"), ok},
        {Numbered(21, "G1 Y2 "), ok},
        {"M29 a.g\n", saved}},
       "G28\nG1 X1\nM110 N20\nG1 Y2 \n"},
      {"strict firmware outside saving and after a reset",
       {"--require-line-numbers"},
       {{"M110 N7\n", ok},
        {"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
        {Numbered(8, "G28"), ok},
        {Numbered(9, "M29 a.g"), saved},
        {"G28\n", ok}},
       "G28\n"},
      {"damaged lines, each once",
       {"--require-line-numbers", "--corrupt-every", "2"},
       {{"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
        {Numbered(1, "A"), ok},
        {Numbered(2, "B"), ResendReplies(mismatch, 1)},
        {Numbered(2, "B"), ok},
        {Numbered(3, "C"), ok},
        {Numbered(4, "D"), ResendReplies(mismatch, 3)},
        {Numbered(4, "D"), ok},
        {"M29 a.g\n", saved}},
       "A\nB\nC\nD\n"},
  };
  for (const Case& c : cases) {
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started()) << c.name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.name;
    LineReader reader(port.get());
    for (const Step& step : c.steps) {
      EXPECT_EQ(UntilOk(port.get(), &reader, step.line), step.replies)
          << c.name << ": " << step.line;
    }
    EXPECT_EQ(printer.SdFile("a.g"), c.sd_file) << c.name;
  }
}

// Stock firmware reads a line byte by byte into a buffer of 95 bytes before
// it checks it, and stores a numbered line up to its first "*": what the
// buffer keeps, not what was sent, is checked, counted and stored.
TEST(PrinterSimulatorTest, ReadsLineBytesAsStockFirmwareDoes) {
  const Lines ok = {"ok\n"};
  const std::string mismatch = "checksum mismatch";
  const std::string no_checksum = "No Checksum with line number";
  // Numbered over what the firmware keeps, each "\\" sent escaped.
  auto escaped = [](long k, const std::string& text) {
    std::string line = Numbered(k, text);
    for (std::size_t i = line.find('\\'); i != std::string::npos; i = line.find('\\', i + 2)) {
      line.insert(i, 1, '\\');
    }
    return line;
  };
  const std::string message(90, 'm');
  struct Step {
    std::string line;
    Lines replies;
  } steps[] = {
      {"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
      {Numbered(1, "M117 a*b"), ok},
      {Numbered(2, "M117 a\\b"), ResendReplies(mismatch, 1)},
      {escaped(2, "M117 a\\b"), ok},
      // Counted as line 5, so that 3 and 4 would be copies.
      {Numbered(3, "M110 N5"), ok},
      {Numbered(6, "G1 X6"), ok},
      {Numbered(7, "M117 " + message), ResendReplies(no_checksum, 6)},
      {Numbered(7, "M117 a\rb"), ResendReplies(no_checksum, 6)},
      {Numbered(7, "M117 a\bb"), ResendReplies(mismatch, 6)},
      {Numbered(7, "M117 x M29 y"), {"Done saving file.\n", "ok\n"}},
  };
  PrinterSimulatorProcess printer({"--require-line-numbers", "--clear-rx-on-error"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  for (const Step& step : steps) {
    EXPECT_EQ(UntilOk(port.get(), &reader, step.line), step.replies) << step.line;
  }
  EXPECT_EQ(printer.SdFile("a.g"), "M117 a\nM117 a\\b\nM110 N5\nG1 X6\n");
}

// Stock firmware's own count of numbered lines: a copy of either of the
// last two lines it took (sent again while a resend request was on its way)
// is passed over without a word, even damaged, and empties nothing; an
// "M110" sets the count when read, and once more when carried out.
TEST(PrinterSimulatorTest, KeepsItsOwnLineCountAsStockFirmwareDoes) {
  const Lines ok = {"ok\n"};
  const Lines report = {"  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n", "ok\n"};
  const std::string out_of_order = "Line Number is not Last Line Number+1";
  struct Step {
    std::string sent;
    Lines replies;
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<Step> steps;
    std::string sd_file;  // content of a.g at the end
  } cases[] = {
      {"copies of the last two lines while saving",
       {"--clear-rx-on-error"},
       {{"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
        {Numbered(1, "G28"), ok},
        {Numbered(2, "G1 X2"), ok},
        {Numbered(2, "G1 X2") + Numbered(1, "G28") + Numbered(3, "G1 X3"), ok},
        {Numbered(3, "G1 X3", 1) + Numbered(4, "G1 X4"), ok},
        {Numbered(2, "G1 X2"), ResendReplies(out_of_order, 4)},
        {"M29\n", {"Done saving file.\n", "ok\n"}}},
       "G28\nG1 X2\nG1 X3\nG1 X4\n"},
      // Each "M851" keeps the board busy while what follows it lands, so
      // the lines behind it are read before it is carried out.
      {"M110 read, then carried out",
       {"--report-delay-ms", "200"},
       {{"M851\n" + Numbered(20, "M110 N30") + Numbered(31, "G1 X1") + Numbered(32, "G1 X2"),
         {report[0], "ok\n", "ok\n", "ok\n", "ok\n"}},
        {Numbered(33, "G1 X3"), ResendReplies(out_of_order, 30)},
        {Numbered(31, "G1 X1"), ok},
        // A plain one sets the count only when carried out: the line behind
        // it is read, and refused, before.
        {"M851\nM110 N40\n" + Numbered(41, "G1 X1"),
         {"Error:" + out_of_order + ", Last Line: 31\n", "Resend: 32\n", "ok\n", report[0],
          "ok\n", "ok\n"}},
        {Numbered(41, "G1 X1"), ok}},
       ""},
      // As the firmware peer answers: no word to a copy of either of the
      // last two lines, not even an "ok"; one before them is refused.
      {"copies outside saving, the count set by M110",
       {},
       {{"M110 N0\n", ok},
        {Numbered(1, "G4"), ok},
        {Numbered(1, "G4") + Numbered(0, "G4") + Numbered(-1, "G4"),
         ResendReplies(out_of_order, 1)},
        {Numbered(2, "G4"), ok},
        {Numbered(2, "M110 N5"), ok},
        {Numbered(5, "G4") + Numbered(4, "G4") + Numbered(3, "G4"),
         ResendReplies(out_of_order, 5)},
        {Numbered(6, "G4"), ok}},
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--require-line-numbers"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    PrinterSimulatorProcess printer(options);
    ASSERT_TRUE(printer.Started()) << c.name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.name;
    LineReader reader(port.get());
    for (const Step& step : c.steps) {
      EXPECT_EQ(Exchange(port.get(), &reader, step.sent, step.replies.size()), step.replies)
          << c.name << ": " << step.sent;
    }
    EXPECT_EQ(printer.SdFile("a.g"), c.sd_file) << c.name;
  }
}

// An upload cut off leaves stock firmware saving across closes of its port;
// it refuses plain lines but "M29" until a plain "M29" ends the saving.
TEST(PrinterSimulatorTest, StockFirmwareSavesAcrossClosesUntilAPlainM29) {
  PrinterSimulatorProcess printer({"--require-line-numbers"});
  ASSERT_TRUE(printer.Started());
  const Lines ok = {"ok\n"};
  const Lines refused = ResendReplies("No Checksum with line number", 1);
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  auto reader = std::make_unique<LineReader>(port.get());
  EXPECT_EQ(UntilOk(port.get(), reader.get(), "M28 a.g\n"),
            (Lines{"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}));
  EXPECT_EQ(UntilOk(port.get(), reader.get(), Numbered(1, "G28")), ok);
  reader.reset();
  port->Close();

  port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  reader = std::make_unique<LineReader>(port.get());
  const struct {
    std::string line;
    Lines replies;
  } steps[] = {
      {"G4\n", refused},
      {"M851\n", refused},
      {"M851 Z-0.8\n", refused},
      {"M29\n", {"Done saving file.\n", "ok\n"}},
      {"M29\n", ok},  // nothing is saved now
      {"M851\n", {"  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n", "ok\n"}},
      {"M851 Z-0.8\n", ok},
      {"M851\n", {"  M851 X10.00 Y10.00 Z-0.80 ; (mm)\n", "ok\n"}},
      {"G4\n", ok},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(UntilOk(port.get(), reader.get(), step.line), step.replies) << step.line;
  }
  EXPECT_EQ(printer.SdFile("a.g"), "G28\n");
}

// Stock firmware answers M105 with its temperatures on the "ok" line, and
// no "ok" after it; while saving, it refuses a plain one for its missing
// number and stores a numbered one. Each M105 is followed by an M21, whose
// answer would come late behind a second "ok".
TEST(PrinterSimulatorTest, AnswersM105AsItsFirmwareDoes) {
  const Lines card_ok = {"echo:SD card ok\n", "ok\n"};
  const Lines temperatures = {"ok T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n"};
  struct Step {
    std::string sent;
    Lines replies;
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<Step> steps;
    std::string sd_file;  // content of a.g at the end
  } cases[] = {
      {"stock firmware",
       {"--require-line-numbers"},
       {{"M105\n", temperatures},
        {"M21\n", card_ok},
        {Numbered(1, "M105"), temperatures},
        {"M21\n", card_ok},
        {"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
        {"M105\n", ResendReplies("No Checksum with line number", 1)},
        {Numbered(2, "M105"), {"ok\n"}},
        {"M29\n", {"Done saving file.\n", "ok\n"}},
        {"M21\n", card_ok}},
       "M105\n"},
      {"the firmware the service was made for", {}, {{"M105\n", {"ok\n"}}, {"M21\n", card_ok}},
       ""},
  };
  for (const Case& c : cases) {
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started()) << c.name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.name;
    LineReader reader(port.get());
    for (const Step& step : c.steps) {
      EXPECT_EQ(Exchange(port.get(), &reader, step.sent, step.replies.size()), step.replies)
          << c.name << ": " << step.sent;
    }
    EXPECT_EQ(printer.SdFile("a.g"), c.sd_file) << c.name;
  }
}

// What one read after another returns, until `total` bytes have come.
std::vector<std::string> Reads(SerialPort* port, std::size_t total) {
  std::vector<std::string> reads;
  std::size_t got = 0;
  char buffer[4096];
  while (got < total) {
    std::ptrdiff_t n = port->Read(buffer, sizeof buffer, milliseconds(5000));
    if (n <= 0) break;
    reads.emplace_back(buffer, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return reads;
}

void WriteCardFile(const PrinterSimulatorProcess& printer, const std::string& name,
                   const std::string& content) {
  std::ofstream(printer.SdFolder() + "/" + name, std::ios::binary) << content;
}

// In each case an "M851" keeps the board busy while the commands behind it
// land, so they are read together and the print's lines queue behind them:
// what each answers does not hang on when the host wrote it.
TEST(PrinterSimulatorTest, PrintsACardFileAsStockFirmwareDoes) {
  const std::string report = "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n";
  // Comments and empty lines are passed over; the last line has no end.
  const std::string part = "G1 X1\n; comment\nG1 X2\r\nG1 X3\nG1 X4\nG1 X5";
  const std::string size = std::to_string(part.size());
  const std::string three_lines = std::to_string(part.find("G1 X4"));
  const Lines opened = {"echo:Now fresh file: part.g\n", "File opened: part.g Size: " + size + "\n",
                        "File selected\n", "ok\n"};
  auto then = [](Lines lines, const Lines& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  struct Step {
    std::string sent;
    Lines replies;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string new_file;  // content of b.g at the end
  } cases[] = {
      {"a print runs to its end",
       {{"M851\nM32 part.g\nM27\n",
         then(then({report, "ok\n"}, opened),
              {"SD printing byte " + three_lines + "/" + size + "\r\n", "ok\n",
               "Done printing file\n"})},
        {"M27\n", {"Not SD printing\n", "ok\n"}},
        // A file that does not open starts a print of nothing, never done.
        {"M32 none.g\n", {"echo:Now fresh file: none.g\n", "open failed, File: none.g.\n", "ok\n"}},
        {"M27\n", {"SD printing byte 0/0\r\n", "ok\n"}}},
       ""},
      // The three lines of the print queued behind "M28" go into its file,
      // and nothing says that the print has ended.
      {"opening a file for writing ends the print",
       {{"M851\nM32 part.g\nM28 b.g\n",
         then(then({report, "ok\n"}, opened), {"echo:Now fresh file: b.g\n", "Writing to file: b.g\n", "ok\n"})},
        {Numbered(1, "G28"), {"ok\n"}},
        {"M29\n", {"Done saving file.\n", "ok\n"}},
        {"M27\n", {"Not SD printing\n", "ok\n"}}},
       "G1 X1\nG1 X2\nG1 X3\nG28\n"},
  };
  for (const Case& c : cases) {
    PrinterSimulatorProcess printer(
        {"--require-line-numbers", "--report-delay-ms", "200", "--print-line-ms", "20"});
    ASSERT_TRUE(printer.Started()) << c.name;
    WriteCardFile(printer, "part.g", part);
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.name;
    LineReader reader(port.get());
    for (const Step& step : c.steps) {
      EXPECT_EQ(Exchange(port.get(), &reader, step.sent, step.replies.size()), step.replies)
          << c.name << ": " << step.sent;
    }
    EXPECT_EQ(printer.SdFile("b.g"), c.new_file) << c.name;
    // The print's lines are the board's own, never lines it received.
    EXPECT_EQ(printer.ReceivedLines().find("G1 X"), std::string::npos) << c.name;
  }
}

// What stock firmware says while no host holds its port waits there for the
// next open, as a USB bridge keeps it: the "ok"s of an upload cut off with
// lines still queued come first after the open.
TEST(PrinterSimulatorTest, StockFirmwareKeepsWhatItSaidWhileThePortWasClosed) {
  PrinterSimulatorProcess printer({"--require-line-numbers", "--line-time-us", "100000"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  auto reader = std::make_unique<LineReader>(port.get());
  ASSERT_EQ(UntilOk(port.get(), reader.get(), "M28 a.g\n").back(), "ok\n");
  std::string lines;
  for (int k = 1; k <= 6; ++k) lines += Numbered(k, "G1 X" + std::to_string(k));
  ASSERT_TRUE(port->Write(lines));
  reader.reset();
  port->Close();  // before the first line has been written to the card
  std::this_thread::sleep_for(milliseconds(800));

  port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  reader = std::make_unique<LineReader>(port.get());
  EXPECT_EQ(Exchange(port.get(), reader.get(), "M29\n", 8),
            (Lines{"ok\n", "ok\n", "ok\n", "ok\n", "ok\n", "ok\n", "Done saving file.\n", "ok\n"}));
}

// Its temperature reports too, as the firmware peer's pseudo-terminal keeps
// them: a second before the first open holds about ten.
TEST(PrinterSimulatorTest, StockFirmwareKeepsItsReportsForTheNextOpen) {
  PrinterSimulatorProcess printer({"--require-line-numbers", "--auto-report-ms", "100"});
  ASSERT_TRUE(printer.Started());
  std::this_thread::sleep_for(milliseconds(1000));
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  Lines before_ok = UntilOk(port.get(), &reader, "G4\n");
  ASSERT_FALSE(before_ok.empty());
  EXPECT_EQ(before_ok.back(), "ok\n");
  before_ok.pop_back();
  EXPECT_GE(before_ok.size(), 5u);
  for (const std::string& line : before_ok) {
    EXPECT_TRUE(line.ends_with("T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n")) << line;
  }
}

// It keeps the first 4096 bytes, as a bridge whose buffer has filled.
TEST(PrinterSimulatorTest, StockFirmwareKeepsAtMost4KiBForTheNextOpen) {
  PrinterSimulatorProcess printer(
      {"--require-line-numbers", "--report-delay-ms", "0", "--print-line-ms", "300"});
  ASSERT_TRUE(printer.Started());
  WriteCardFile(printer, "slow.g", "G4\n");
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  {
    LineReader reader(port.get());
    ASSERT_EQ(UntilOk(port.get(), &reader, "M32 slow.g\n").back(), "ok\n");
  }
  // Read and answered once the print's line is done, with the port closed.
  std::string reports;
  std::string commands;
  for (int i = 0; i < 200; ++i) {
    commands += "M851\n";
    reports += "  M851 X10.00 Y10.00 Z-1.25 ; (mm)\nok\n";
  }
  ASSERT_TRUE(port->Write(commands));
  port->Close();
  std::this_thread::sleep_for(milliseconds(1500));

  port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Write("G4\n"));
  const std::string kept = ("Done printing file\n" + reports).substr(0, 4096);
  std::string got;
  for (const std::string& read : Reads(port.get(), kept.size() + 3)) got += read;
  // Compared in parts: the whole would print 8 KiB on a failure.
  EXPECT_EQ(got.size(), kept.size() + 3);
  EXPECT_TRUE(got.starts_with(kept));
  EXPECT_EQ(got.substr(kept.size()), "ok\n");
}

// A board busy writing line 1 to its card while lines 2 and 3 arrive: its
// 128-slot ring holds 127 of their bytes and line 3 loses its end, line feed
// included. The rest of line 3 waits in the ring until line 4 ends it: one
// line whose checksum fails, so line 3 is asked for again.
TEST(PrinterSimulatorTest, FullReceiveRingLosesBytesAndTheLineIsResent) {
  PrinterSimulatorProcess printer({"--require-line-numbers", "--baud", "115200",
                                   "--rx-buffer", "128", "--line-time-us", "50000"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  ASSERT_EQ(UntilOk(port.get(), &reader, "M28 a.g\n"),
            (Lines{"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}));

  std::vector<std::string> texts, lines;
  for (int k = 1; k <= 4; ++k) {
    // Within the firmware's 95-byte line buffer, and no ";", which would
    // end what it keeps.
    texts.push_back("G1 X100.000 Y100.000 Z0.300 E1.00000 F1800 P0 Q0 R0 S0 line " +
                    std::to_string(k));
    lines.push_back(Numbered(k, texts.back()));
  }
  const long lost = static_cast<long>(lines[1].size() + lines[2].size()) - 127;
  ASSERT_GT(lost, 0);
  ASSERT_LT(lost, static_cast<long>(lines[2].size()));
  EXPECT_EQ(Exchange(port.get(), &reader, lines[0] + lines[1] + lines[2], 2),
            (Lines{"ok\n", "ok\n"}));
  // Line 3 lost its end and runs into line 4: past the 95 bytes the
  // firmware keeps, without a checksum.
  EXPECT_EQ(UntilOk(port.get(), &reader, lines[3]),
            ResendReplies("No Checksum with line number", 2));
  EXPECT_EQ(Exchange(port.get(), &reader, lines[2] + lines[3], 2), (Lines{"ok\n", "ok\n"}));
  EXPECT_EQ(UntilOk(port.get(), &reader, "M29 a.g\n"),
            (Lines{"Done saving file.\n", "ok\n"}));
  EXPECT_EQ(printer.SdFile("a.g"),
            texts[0] + "\n" + texts[1] + "\n" + texts[2] + "\n" + texts[3] + "\n");
  EXPECT_EQ(printer.Stop(), 0);
  EXPECT_EQ(printer.Counts(),
            "resends 1\ndropped-bytes " + std::to_string(lost) + "\nlines 7\n");
}

// Lines 2, 3 and 4 reach the board while it writes line 1; line 3 is
// damaged. Like stock firmware it checks a line when it reads it, but writes
// a line's "ok" when the line leaves its command queue: the refusal of line
// 3 comes before the "ok" of line 2, which was taken.
TEST(PrinterSimulatorTest, ARefusalComesBeforeTheOkOfALineStillQueued) {
  const Lines out_of_order = {
      "Error:Line Number is not Last Line Number+1, Last Line: 2\n", "Resend: 3\n", "ok\n"};
  Lines each_asks = {"ok\n"};
  for (const Lines& part : {ResendReplies("checksum mismatch", 2), out_of_order, Lines{"ok\n"}}) {
    each_asks.insert(each_asks.end(), part.begin(), part.end());
  }
  Lines one_asks = {"ok\n"};
  for (const Lines& part : {ResendReplies("checksum mismatch", 2), Lines{"ok\n"}}) {
    one_asks.insert(one_asks.end(), part.begin(), part.end());
  }
  struct Case {
    std::string name;
    std::vector<std::string> options;
    Lines replies;  // to lines 1 to 4 sent at once
    std::string counts;
  } cases[] = {
      {"each line behind asks again", {}, each_asks, "resends 2\ndropped-bytes 0\nlines 8\n"},
      // The firmware's error path reads out all it has received: line 4 is
      // gone without an answer.
      {"the error empties the ring", {"--clear-rx-on-error"}, one_asks,
       "resends 1\ndropped-bytes 0\nlines 7\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--require-line-numbers", "--corrupt-every", "3",
                                        "--baud", "115200", "--line-time-us", "30000"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    PrinterSimulatorProcess printer(options);
    ASSERT_TRUE(printer.Started()) << c.name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.name;
    LineReader reader(port.get());
    ASSERT_EQ(UntilOk(port.get(), &reader, "M28 a.g\n").back(), "ok\n") << c.name;
    EXPECT_EQ(Exchange(port.get(), &reader,
                       Numbered(1, "G1 X1") + Numbered(2, "G1 X2") + Numbered(3, "G1 X3") +
                           Numbered(4, "G1 X4"),
                       c.replies.size()),
              c.replies)
        << c.name;
    // A line out of order is never stored: the resent ones complete the file.
    EXPECT_EQ(Exchange(port.get(), &reader, Numbered(3, "G1 X3") + Numbered(4, "G1 X4"), 2),
              (Lines{"ok\n", "ok\n"}))
        << c.name;
    EXPECT_EQ(UntilOk(port.get(), &reader, "M29 a.g\n").back(), "ok\n") << c.name;
    EXPECT_EQ(printer.SdFile("a.g"), "G1 X1\nG1 X2\nG1 X3\nG1 X4\n") << c.name;
    EXPECT_EQ(printer.Stop(), 0);
    EXPECT_EQ(printer.Counts(), c.counts) << c.name;
  }
}

// True when `got` is `sent` with one bit flipped, its line feed left alone.
bool OneBitOff(const std::string& sent, const std::string& got) {
  if (got.size() != sent.size() || got.back() != '\n') return false;
  int bits = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bits += std::popcount(static_cast<unsigned char>(sent[i] ^ got[i]));
  }
  return bits == 1;
}

// One line in N of all that the board sends reaches the host damaged, echo
// lines and refusals too, each at a place its seed draws: the same seed,
// the same damage. The damage of the host's lines goes on beside it, and
// what the card stores is the host's.
TEST(PrinterSimulatorTest, DamagesOneBoardLineInNAsItsSeedSays) {
  const Lines ok = {"ok\n"};
  const Lines card_ok = {"echo:busy: processing\n", "echo:SD card ok\n",
                         "echo:busy: processing\n", "ok\n"};
  const Lines refused = ResendReplies("checksum mismatch", 1);
  struct Step {
    std::string sent;
    Lines replies;  // as the board sends them
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;  // all but the seed
    std::size_t every;
    std::vector<Step> steps;
    std::string sd_file;  // content of a.g at the end
  } cases[] = {
      {"answers and echo lines",
       {"--echo", "--corrupt-answers-every", "3"},
       3,
       {{"M21\n", card_ok}, {"M21\n", card_ok}, {"M21\n", card_ok}, {"M21\n", card_ok}},
       ""},
      {"beside damaged host lines",
       {"--require-line-numbers", "--corrupt-every", "2", "--corrupt-answers-every", "2"},
       2,
       {{"M28 a.g\n", {"echo:Now fresh file: a.g\n", "Writing to file: a.g\n", "ok\n"}},
        {Numbered(1, "A"), ok},
        {Numbered(2, "B"), refused},
        {Numbered(2, "B"), ok},
        {Numbered(3, "C"), ok},
        {Numbered(4, "D"), ResendReplies("checksum mismatch", 3)},
        {Numbered(4, "D"), ok},
        {"M29\n", {"Done saving file.\n", "ok\n"}}},
       "A\nB\nC\nD\n"},
  };
  auto run = [](const Case& c, const std::string& seed) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--seed", seed});
    PrinterSimulatorProcess printer(options);
    Lines got;
    EXPECT_TRUE(printer.Started()) << c.name;
    auto port = OpenSerialPort(printer.PortPath());
    if (port == nullptr) return got;
    LineReader reader(port.get());
    for (const Step& step : c.steps) {
      Lines replies = Exchange(port.get(), &reader, step.sent, step.replies.size());
      got.insert(got.end(), replies.begin(), replies.end());
    }
    EXPECT_EQ(printer.SdFile("a.g"), c.sd_file) << c.name;
    return got;
  };
  for (const Case& c : cases) {
    Lines sent;
    for (const Step& step : c.steps) {
      sent.insert(sent.end(), step.replies.begin(), step.replies.end());
    }
    const Lines got = run(c, "5");
    ASSERT_EQ(got.size(), sent.size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if ((i + 1) % c.every == 0) {
        EXPECT_TRUE(OneBitOff(sent[i], got[i])) << c.name << ": " << sent[i] << got[i];
      } else {
        EXPECT_EQ(got[i], sent[i]) << c.name;
      }
    }
    EXPECT_EQ(run(c, "5"), got) << c.name;
    EXPECT_NE(run(c, "6"), got) << c.name;
  }
}

// A board stalled after a refusal reads nothing for the time asked, while
// its reports go on, one every 100 ms, and so does its command queue. The
// reports between one "ok" and the next show when a line was taken: the
// four lines sent behind the refused one land in the 128-slot ring during
// a stall, which keeps 127 bytes of them, two lines and the start of the
// third, and loses the rest.
TEST(PrinterSimulatorTest, StallsReadingAfterARefusal) {
  const std::string refused = Numbered(1, "G4", 1);
  std::string behind;
  for (int k = 1; k <= 4; ++k) {
    behind += "G1 X100.000 Y100.000 Z0.300 E1.00000 F1800 line " + std::to_string(k) + "\n";
  }
  ASSERT_EQ(behind.size(), 200u);
  const std::string report = "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n";
  const std::string stall = "--stall-after-refusal-ms";
  struct Reports {
    long fewest, most;
  };
  const Reports none = {0, 1}, a_second = {9, 11};
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string sent;
    // The reports before each "ok" that follows the refusal's.
    std::vector<Reports> reports;
    std::string counts;
  } cases[] = {
      {"no stall", {}, refused + behind, {none, none, none, none},
       "resends 1\ndropped-bytes 0\nlines 5\n"},
      {"a stall of a second", {stall, "1000"}, refused + behind, {a_second, none},
       "resends 1\ndropped-bytes 73\nlines 3\n"},
      // The "M851" keeps the board busy while the rest lands; it reads the
      // "G4" into its queue, and carries it out during the stall.
      {"queued commands go on",
       {stall, "1000", "--require-line-numbers", "--report-delay-ms", "200"},
       "M851\nG4\n" + refused + Numbered(1, "G4"), {none, a_second},
       "resends 1\ndropped-bytes 0\nlines 4\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--baud", "115200", "--rx-buffer", "128",
                                        "--auto-report-ms", "100"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    PrinterSimulatorProcess printer(options);
    ASSERT_TRUE(printer.Started()) << c.name;
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.name;
    LineReader reader(port.get());
    ASSERT_TRUE(port->Write(c.sent));
    // The reports before each "ok" from the refusal's "Resend: 1" on.
    std::vector<long> reports;
    long since_ok = 0;
    std::string reply;
    bool refused_seen = false;
    while (reports.size() <= c.reports.size() && reader.ReadLine(&reply, milliseconds(5000))) {
      if (!refused_seen) {
        refused_seen = reply == "Resend: 1\n";
      } else if (reply == "ok\n") {
        reports.push_back(since_ok);
        since_ok = 0;
      } else {
        EXPECT_TRUE(reply.ends_with(report)) << c.name << ": " << reply;
        ++since_ok;
      }
    }
    ASSERT_EQ(reports.size(), c.reports.size() + 1) << c.name;
    EXPECT_EQ(reports[0], 0) << c.name;  // the refusal's own "ok" comes with it
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      EXPECT_GE(reports[i + 1], c.reports[i].fewest) << c.name << ", ok " << i;
      EXPECT_LE(reports[i + 1], c.reports[i].most) << c.name << ", ok " << i;
    }
    EXPECT_EQ(printer.Stop(), 0) << c.name;
    EXPECT_EQ(printer.Counts(), c.counts) << c.name;
  }
}

// The board sends byte after byte at 115200 baud; the bridge holds them.
TEST(PrinterSimulatorTest, UsbBridgeHandsOverWhatItHeldInPackets) {
  PrinterSimulatorProcess printer({"--baud", "115200", "--usb-latency-ms", "100"});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  // Three reply lines to two commands, in one packet when the timer runs out.
  ASSERT_TRUE(port->Write("M21\nG802\n"));
  EXPECT_EQ(Reads(port.get(), 19), (std::vector<std::string>{"echo:SD card ok\nok\nok\n"}));
  // A full packet goes at once; the rest waits for the timer.
  const std::string name = std::string(60, 'a') + ".g";
  const std::string reply = "Writing to file: " + name + "\nok\n";
  ASSERT_TRUE(port->Write("M28 " + name + "\n"));
  EXPECT_EQ(Reads(port.get(), reply.size()),
            (std::vector<std::string>{reply.substr(0, 62), reply.substr(62)}));
}

TEST(PrinterSimulatorTest, SendsLinesOfItsOwn) {
  const std::string report = "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n";
  struct Case {
    std::vector<std::string> options;
    std::string sent;
    Lines replies;
  } cases[] = {
      // Both forms in turn, from the open of the port on.
      {{"--auto-report-ms", "20"}, "", {report, " " + report, report}},
      // Before every reply line here, a file line's "ok" too.
      {{"--chatter", "1"}, "M28 a.g\nG28\n",
       {"echo:busy: processing\n", "Writing to file: a.g\n", "wait\n", "ok\n",
        "echo:busy: processing\n", "ok\n"}},
  };
  for (const Case& c : cases) {
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started()) << c.options[0];
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr) << c.options[0];
    LineReader reader(port.get());
    EXPECT_EQ(Exchange(port.get(), &reader, c.sent, c.replies.size()), c.replies)
        << c.options[0];
  }
}

TEST(PrinterSimulatorTest, RebootsWhenItsPortOpens) {
  PrinterSimulatorProcess printer({"--reboot-on-open"});
  ASSERT_TRUE(printer.Started());
  const Lines greeting = {"start\n", "echo: External Reset\n",
                          "echo:printer-simulator ready\n"};
  for (const char* command : {"G802\n", "M28 a.g\n"}) {
    // Every open reboots it: the command sent at once is lost in the boot,
    // and the greeting comes instead of an answer.
    auto port = OpenSerialPort(printer.PortPath());
    ASSERT_NE(port, nullptr);
    LineReader reader(port.get());
    EXPECT_EQ(Exchange(port.get(), &reader, command, greeting.size()), greeting)
        << command;
    EXPECT_EQ(UntilOk(port.get(), &reader, command).back(), "ok\n") << command;
  }
  EXPECT_EQ(printer.ReceivedLines(), "G802\nG802\nM28 a.g\nM28 a.g\n");
  // A reboot drops the SD file being written: after one more open, a line
  // is carried out, not stored.
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  EXPECT_EQ(Exchange(port.get(), &reader, "G28\n", greeting.size()), greeting);
  EXPECT_EQ(UntilOk(port.get(), &reader, "G1 X1\n"), Lines{"ok\n"});
  EXPECT_EQ(printer.SdFile("a.g"), "");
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
  EXPECT_FALSE(reader.ReadLine(&reply, milliseconds(300)));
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
  EXPECT_TRUE(printer.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(printer.Stop(), 0);
}

// The stamps frame an SD file's lines: from the open's reply fully sent to
// the arrival of "M29", whose bytes the benchmarks turn into wire time.
TEST(PrinterSimulatorTest, StampsFrameTheFileOnAPacedLink) {
  std::string stamps = ::testing::TempDir() + "printer-simulator-stamps";
  std::remove(stamps.c_str());
  PrinterSimulatorProcess printer({"--baud", "1000000", "--stamps", stamps});
  ASSERT_TRUE(printer.Started());
  auto port = OpenSerialPort(printer.PortPath());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  EXPECT_EQ(Exchange(port.get(), &reader, "G802\n", 1), Lines{"ok\n"});
  EXPECT_EQ(Exchange(port.get(), &reader, "M28 a.g\n", 2),
            (Lines{"Writing to file: a.g\n", "ok\n"}));
  EXPECT_EQ(Exchange(port.get(), &reader, "G1 X1\n", 1), Lines{"ok\n"});
  EXPECT_EQ(Exchange(port.get(), &reader, "G1 X2\n", 1), Lines{"ok\n"});
  EXPECT_EQ(Exchange(port.get(), &reader, "M29 a.g\n", 1), Lines{"Done saving file.\n"});
  EXPECT_EQ(printer.SdFile("a.g"), "G1 X1\nG1 X2\n");

  std::ifstream in(stamps);
  std::string event;
  long long ns = 0, received = 0, sent = 0, late = 0, all_late = 0;
  std::vector<std::string> events;
  std::vector<long long> bytes;  // received, sent; per event
  while (in >> event >> ns >> received >> sent >> late >> all_late) {
    events.push_back(event);
    bytes.push_back(received);
    bytes.push_back(sent);
  }
  ASSERT_EQ(events, (Lines{"first-line", "file-open", "file-close"}));
  // Opened after "G802\nM28 a.g\n" in and "ok\n" plus the open's reply out;
  // closed once the two lines and "M29 a.g\n" are in, an "ok" for each line out.
  EXPECT_EQ(bytes[2], 5 + 8);
  EXPECT_EQ(bytes[3], 3 + 21 + 3);
  EXPECT_EQ(bytes[4] - bytes[2], 6 + 6 + 8);
  EXPECT_EQ(bytes[5] - bytes[3], 3 + 3);
  std::remove(stamps.c_str());
}

}  // namespace
}  // namespace printer_link
