// The real binary driving the printer simulator: the faults, the cancel and
// the Z offset as the host sees them on standard output and standard error.
// The same cases run against the Windows build under Wine (see
// ServiceProcess), where the simulator's pseudo-terminal is a COM port.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/printer_simulator_process.h"
#include "tests/pty_peer.h"
#include "tests/raw_http_client.h"
#include "tests/service_process.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A printer that answers like stock firmware, at once, on a thread of its
// own, and halts on the second line of a file (an error, no "ok"). Its
// answers to the close and the reset come in two lines each, so the
// reset's "ok" is still on its way when the service closes the port.
class HaltingStockPrinter {
 public:
  using Clock = std::chrono::steady_clock;

  HaltingStockPrinter() : thread_([this] { Serve(); }) {}
  ~HaltingStockPrinter() {
    stop_ = true;
    thread_.join();
  }

  const std::string& Path() const { return peer_.Path(); }

  // Every line received so far.
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // When it last received or answered a line.
  Clock::time_point LastActive() {
    std::lock_guard lock(mu_);
    return last_active_;
  }

 private:
  void Serve() {
    while (!stop_) {
      std::optional<std::string> line = peer_.ReadLine(milliseconds(20));
      if (!line) continue;
      std::string answer = Answer(line->substr(0, line->size() - 1));
      peer_.Write(answer);
      std::lock_guard lock(mu_);
      received_ += *line;
      last_active_ = Clock::now();
    }
  }

  std::string Answer(const std::string& line) {
    const std::string word = line.substr(0, line.find(' '));
    if (saving_ && word != "M29") {
      return ++file_lines_ == 2 ? "Error:Printer halted. kill() called!\n"
                                : "ok\n";
    }
    if (word == "M28") {
      saving_ = true;
      file_lines_ = 0;
      return "Writing to file: " + line.substr(4) + "\nok\n";
    }
    if (word == "M29") {
      saving_ = false;
      return "Done saving file.\nok\n";
    }
    if (word == "M21") return "echo:SD card ok\nok\n";
    if (line == "M851") {
      return "echo:  M851 X0.00 Y0.00 Z" + z_ + " ; (mm)\nok\n";
    }
    if (word == "M851") z_ = line.substr(6);
    return "ok\n";  // G802, G801, M851 Z, M500, G28, G1
  }

  PtyPeer peer_;
  bool saving_ = false;  // the rest: the thread's alone
  int file_lines_ = 0;
  std::string z_ = "-1.25";
  std::mutex mu_;
  std::string received_;
  Clock::time_point last_active_ = Clock::now();
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class ServicePrinterE2eTest : public ::testing::Test {
 protected:
  ServicePrinterE2eTest() {
    char pattern[] = "/tmp/service_printer_e2e_XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~ServicePrinterE2eTest() override {
    service_.reset();
    fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!network_.ok()) GTEST_SKIP() << "needs root: " << network_.error();
    fs::create_directories(dir_ / "resources");
    fs::copy_file(fs::path(PRINTER_LINK_SOURCE_DIR) / "resources" /
                      "program_messages.json",
                  dir_ / "resources" / "program_messages.json");
    service_ = ServiceProcess::Start(network_, dir_.string());
    ASSERT_NE(service_, nullptr);
  }

  // A file of `lines` distinct moves; returns its path.
  std::string WriteGCode(const std::string& name, int lines,
                         std::string* text = nullptr) {
    std::string content;
    for (int i = 0; i < lines; ++i) {
      content += "G1 X" + std::to_string(i % 211) + " Y" +
                 std::to_string(i % 97) + " E" + std::to_string(i) + "\n";
    }
    std::ofstream(dir_ / name, std::ios::binary) << content;
    if (text != nullptr) *text = content;
    return (dir_ / name).string();
  }

  RawResponse Get(const std::string& target, seconds limit = seconds(120)) {
    auto client = network_.Connect(8000);
    EXPECT_TRUE(client.has_value()) << "service does not listen";
    if (!client) return {};
    EXPECT_TRUE(client->Send(SimpleRequest("GET", target)));
    auto response = client->Read(false, limit);
    EXPECT_TRUE(response.has_value()) << target;
    return response ? *response : RawResponse{};
  }

  RawResponse Upload(const std::string& path, const std::string& port) {
    return Get("/usbtransferfile?filepath=" + path + "&portname=" + port);
  }

  // What the service wrote to each stream since the last call.
  std::string NewOut() { return Since(service_->Out(), &out_seen_); }
  std::string NewErr() { return Since(service_->Err(), &err_seen_); }

  static std::string Since(const std::string& all, std::size_t* seen) {
    std::string fresh = all.substr(*seen);
    *seen = all.size();
    return fresh;
  }

  // Waits until standard output holds `text`.
  bool WaitForOut(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (service_->Out().find(text, out_seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // Waits until the service and `printer` have all been quiet for
  // `quiet`, as a host does that reads the Z offset once an upload has
  // ended.
  void WaitUntilQuiet(HaltingStockPrinter& printer, milliseconds quiet) {
    auto last_change = std::chrono::steady_clock::now();
    std::size_t out = service_->Out().size(), err = service_->Err().size();
    for (;;) {
      std::this_thread::sleep_for(milliseconds(5));
      const auto now = std::chrono::steady_clock::now();
      if (service_->Out().size() != out || service_->Err().size() != err) {
        out = service_->Out().size();
        err = service_->Err().size();
        last_change = now;
      }
      if (now - std::max(last_change, printer.LastActive()) >= quiet) return;
    }
  }

  // A three-line upload to a fresh simulator ends with "PM5" and lands
  // whole: the service holds nothing from what went before.
  void ExpectCleanUpload() {
    PrinterSimulatorProcess printer;
    ASSERT_TRUE(printer.Started());
    std::string text;
    std::string path = WriteGCode("clean.gcode", 3, &text);
    RawResponse response = Upload(path, ServicePortName(printer.PortPath()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(NewOut(), "Pct:0\nPct:34\nPct:67\nPM5\n");
    EXPECT_EQ(NewErr(), "");
    ASSERT_EQ(printer.SdFiles().size(), 1u);
    EXPECT_EQ(printer.SdFile(printer.SdFiles()[0]), text);
  }

  IsolatedNetwork network_;
  fs::path dir_;
  std::unique_ptr<ServiceProcess> service_;
  std::size_t out_seen_ = 0;
  std::size_t err_seen_ = 0;
};

TEST_F(ServicePrinterE2eTest, TwentyThousandLinesLandByteExact) {
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  std::string text;
  std::string path = WriteGCode("large.gcode", 20000, &text);
  RawResponse response = Upload(path, ServicePortName(printer.PortPath()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  std::string out = NewOut();
  EXPECT_TRUE(out.starts_with("Pct:0\n")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("Pct:100\nPM5\n")) << out.substr(out.size() - 40);
  EXPECT_EQ(NewErr(), "");
  ASSERT_EQ(printer.SdFiles().size(), 1u);
  EXPECT_TRUE(printer.SdFile(printer.SdFiles()[0]) == text)
      << "the SD file differs from the uploaded one";
}

TEST_F(ServicePrinterE2eTest, CancelMidStreamClosesTheCardFile) {
  std::string text;
  std::string path = WriteGCode("cancelled.gcode", 400, &text);
  {
    PrinterSimulatorProcess printer({"--delay-ms", "5"});
    ASSERT_TRUE(printer.Started());
    std::string port = ServicePortName(printer.PortPath());
    std::thread upload([&] {
      RawResponse response = Upload(path, port);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "");
    });
    EXPECT_TRUE(WaitForOut("Pct:2\n"));
    RawResponse cancel = Get("/cancelfiletransfer");
    EXPECT_EQ(cancel.status, 200);
    upload.join();
    std::string out = NewOut();
    EXPECT_TRUE(out.ends_with("PM4\n")) << out;
    EXPECT_EQ(out.find("PM5"), std::string::npos) << out;
    EXPECT_EQ(NewErr(), "");
    // The card keeps what was sent before the cancel, and the file was
    // closed: M29 went out.
    ASSERT_EQ(printer.SdFiles().size(), 1u);
    std::string landed = printer.SdFile(printer.SdFiles()[0]);
    EXPECT_LT(landed.size(), text.size());
    EXPECT_TRUE(text.starts_with(landed));
    EXPECT_NE(printer.ReceivedLines().find("M29 "), std::string::npos);
  }
  ExpectCleanUpload();
}

// A printer that falls silent mid-file: the cancel is heard within a
// second, long before the 30 s silence limit, and the clean-up's unanswered
// wait ends at its own 3 s limit (one "PE4"), the service free again.
TEST_F(ServicePrinterE2eTest, CancelOfASilentPrinterIsAnsweredWithinSeconds) {
  const struct {
    const char* label;
    std::vector<std::string> options;
  } cases[] = {
      {"plain lines", {"--silent-after", "40"}},
      {"numbered lines", {"--require-line-numbers", "--silent-after", "40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    std::string path = WriteGCode("silenced.gcode", 400, &text);
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started());
    std::string port = ServicePortName(printer.PortPath());
    std::chrono::steady_clock::time_point answered;
    std::thread upload([&] {
      RawResponse response = Upload(path, port);
      answered = std::chrono::steady_clock::now();
      EXPECT_EQ(response.status, 200);
    });
    EXPECT_TRUE(WaitForOut("Pct:2\n"));
    std::this_thread::sleep_for(milliseconds(1500));  // well into the silence
    const auto canceled = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/cancelfiletransfer").status, 200);
    upload.join();
    EXPECT_LT(answered - canceled, seconds(10)) << "held to the silence limit";
    std::string out = NewOut();
    EXPECT_TRUE(out.ends_with("PM4\n")) << out;
    EXPECT_EQ(NewErr(), "PE4\n");
  }
  ExpectCleanUpload();
}

// Stock firmware keeps saving the file of an upload whose service was
// killed; the next service's upload and Z steps end that saving first. The
// link has no delay at all, so the refusal of the first command comes at
// once, before the service is done sending it.
TEST_F(ServicePrinterE2eTest, AfterAServiceKilledMidUploadThePrinterServesAgain) {
  PrinterSimulatorProcess printer({"--require-line-numbers"});
  ASSERT_TRUE(printer.Started());
  const std::string port = ServicePortName(printer.PortPath());
  std::string text;
  const std::string path = WriteGCode("whole.gcode", 400, &text);
  // Long enough to be still streaming when the service is killed.
  const std::string cut_off = WriteGCode("killed.gcode", 50000);
  auto kill_mid_upload = [&] {
    // The print of the upload before may still run: the printer then takes
    // no upload ("PE6"), and the host tries again.
    for (;;) {
      auto client = network_.Connect(8000);
      ASSERT_TRUE(client.has_value());
      ASSERT_TRUE(client->Send(SimpleRequest(
          "GET", "/usbtransferfile?filepath=" + cut_off + "&portname=" + port)));
      const auto deadline = std::chrono::steady_clock::now() + seconds(60);
      while (service_->Out().find("Pct:2\n", out_seen_) == std::string::npos &&
             service_->Err().find("PE6\n", err_seen_) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(milliseconds(5));
      }
      if (service_->Out().find("Pct:2\n", out_seen_) != std::string::npos) break;
      EXPECT_TRUE(client->Read().has_value());
      NewErr();
      std::this_thread::sleep_for(milliseconds(200));
    }
    service_.reset();  // killed
    // A service comes back long after the printer has answered the lines it
    // held; the answers wait unread on the port.
    std::this_thread::sleep_for(milliseconds(300));
    service_ = ServiceProcess::Start(network_, dir_.string());
    ASSERT_NE(service_, nullptr);
    out_seen_ = err_seen_ = 0;
  };

  kill_mid_upload();
  RawResponse response = Upload(path, port);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(NewOut().ends_with("Pct:100\nPM5\n"));
  EXPECT_EQ(NewErr(), "");
  std::size_t whole = 0;
  for (const std::string& name : printer.SdFiles()) whole += printer.SdFile(name) == text;
  EXPECT_EQ(whole, 1u);

  kill_mid_upload();
  RawResponse read = Get("/getoffsetvalue?printername=" + port);
  EXPECT_EQ(read.body, "{\"ZValue\":\"  M851 X10.00 Y10.00 Z-1.25 ; (mm)\\n\"}\n");
  // Refused, as the printer was saving, and asked again once it was closed.
  EXPECT_TRUE(printer.ReceivedLines().ends_with("M851\nM29\nM851\n"));
  kill_mid_upload();
  Get("/updateoffsetvalue?offsetValue=-0.8&portname=" + port);
  EXPECT_EQ(NewOut(), "PM3\n");
  read = Get("/getoffsetvalue?printername=" + port);
  EXPECT_EQ(read.body, "{\"ZValue\":\"  M851 X10.00 Y10.00 Z-0.80 ; (mm)\\n\"}\n");
  EXPECT_EQ(NewErr(), "");
}

TEST_F(ServicePrinterE2eTest, UnplugMidStreamGivesPE4AndFreesTheService) {
  {
    PrinterSimulatorProcess printer({"--unplug-after", "60"});
    ASSERT_TRUE(printer.Started());
    std::string path = WriteGCode("unplugged.gcode", 300);
    auto started = std::chrono::steady_clock::now();
    RawResponse response = Upload(path, ServicePortName(printer.PortPath()));
    EXPECT_EQ(response.status, 200);
    // Noticed at once, not after the 30 s silence limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(15));
    EXPECT_EQ(NewErr(), "PE4\n");
    std::string out = NewOut();
    EXPECT_TRUE(out.starts_with("Pct:0\n")) << out;
    EXPECT_EQ(out.find("PM"), std::string::npos) << out;
    EXPECT_TRUE(printer.WaitForExit(milliseconds(5000)));
  }
  ExpectCleanUpload();
}

TEST_F(ServicePrinterE2eTest, SilentPrinterEndsWithPE4AfterTheSilenceLimit) {
  {
    PrinterSimulatorProcess printer({"--silent-after", "10"});
    ASSERT_TRUE(printer.Started());
    std::string path = WriteGCode("silent.gcode", 50);
    RawResponse response = Upload(path, ServicePortName(printer.PortPath()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(NewErr(), "PE4\n");
    EXPECT_EQ(NewOut().find("PM"), std::string::npos);
  }
  ExpectCleanUpload();
}

TEST_F(ServicePrinterE2eTest, ZOffsetIsReadAndUpdated) {
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  std::string port = ServicePortName(printer.PortPath());
  RawResponse read = Get("/getoffsetvalue?printername=" + port);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"ZValue\":\"echo:  Probe X0.00 Y0.00 Z-1.25\\n\"}\n");

  RawResponse update =
      Get("/updateoffsetvalue?offsetValue=-0.8&portname=" + port);
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body, "");
  EXPECT_EQ(NewOut(), "PM3\n");
  EXPECT_NE(printer.ReceivedLines().find("M851 Z-0.8\nM500\n"),
            std::string::npos)
      << printer.ReceivedLines();

  read = Get("/getoffsetvalue?printername=" + port);
  EXPECT_EQ(read.body, "{\"ZValue\":\"echo:  Probe X0.00 Y0.00 Z-0.8\\n\"}\n");
  EXPECT_EQ(NewErr(), "");
}

TEST_F(ServicePrinterE2eTest, NamesThatAreNoSerialPortGivePE1) {
  std::string path = WriteGCode("any.gcode", 2);
  // A regular file, a name with no device, and a parallel port: on Linux
  // none is a tty under /dev, on Windows none is COM<n>.
  for (const std::string& port : {path, std::string("COM0"), std::string("LPT1"),
                                 (dir_ / "COM3").string()}) {
    RawResponse response = Upload(path, port);
    EXPECT_EQ(response.status, 200) << port;
    EXPECT_EQ(NewErr(), "PE1\n") << port;
    EXPECT_EQ(NewOut(), "") << port;
  }
  ExpectCleanUpload();
}

TEST_F(ServicePrinterE2eTest, AFifoAsTheFileGivesPE2AtOnce) {
  const std::string fifo = (dir_ / "pipe.gcode").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  // Before the refusal, the open waited for a writer that never comes, and
  // the held upload answered every later one with "PE1".
  RawResponse response =
      Upload(fifo, ServicePortName(printer.PortPath()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(NewErr(), "PE2\n");
  EXPECT_EQ(printer.ReceivedLines(), "");
  ExpectCleanUpload();
}

// The host reads (or sets, then reads) the Z offset once an upload that the
// printer refused has ended and all has been quiet for a moment. The port
// opens with the reset's late "ok" queued, and the printer answers the read
// before the service has discarded what it holds: the answer is heard all
// the same. Under Wine the discard came up to a millisecond after the write
// and took the whole answer with it.
TEST_F(ServicePrinterE2eTest, ZOffsetRightAfterARefusedUploadHearsThePrinter) {
  const std::string path = WriteGCode("halted.gcode", 3);
  const struct {
    const char* name;
    bool update;
  } cases[] = {{"read", false}, {"update, then read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HaltingStockPrinter printer;
    const std::string port = ServicePortName(printer.Path());
    RawResponse upload = Upload(path, port);
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(NewErr(), "PE10\n");
    EXPECT_EQ(NewOut(), "Pct:0\nPct:34\n");
    WaitUntilQuiet(printer, milliseconds(150));
    const std::string uploaded = printer.Received();
    const std::size_t open = uploaded.find("M28 ");
    ASSERT_NE(open, std::string::npos) << uploaded;
    const std::string name =
        uploaded.substr(open + 4, uploaded.find('\n', open) - open - 4);
    EXPECT_EQ(uploaded.substr(open), "M28 " + name +
                                         "\nG1 X0 Y0 E0\nG1 X1 Y1 E1\nM29 " +
                                         name + "\nG801\n");

    std::string z = "-1.25";
    if (c.update) {
      RawResponse update =
          Get("/updateoffsetvalue?offsetValue=-0.8&portname=" + port);
      EXPECT_EQ(update.status, 200);
      EXPECT_EQ(NewOut(), "PM3\n");
      WaitUntilQuiet(printer, milliseconds(150));
      EXPECT_EQ(printer.Received().substr(uploaded.size()),
                "M27\nM851 Z-0.8\nM500\nG28\nG1 Z0\n");
      z = "-0.8";
    }
    RawResponse read = Get("/getoffsetvalue?printername=" + port);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(NewErr(), "") << "the read heard nothing";
    // The value is the firmware's report line, the one that states Z.
    EXPECT_EQ(read.body, "{\"ZValue\":\"echo:  M851 X0.00 Y0.00 Z" + z +
                             " ; (mm)\\n\"}\n");
  }
}

}  // namespace
}  // namespace printer_link
