// The upload road end to end: HTTP requests to the service's routes, the
// upload run, and a printer on a pseudo-terminal, either scripted line by
// line (PtyPeer) or simulated (printer-simulator).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/line_reader.h"
#include "platform/serial_port.h"
#include "src/http_server.h"
#include "src/router.h"
#include "src/routes.h"
#include "tests/printer_simulator_process.h"
#include "tests/pty_peer.h"
#include "tests/raw_http_client.h"
#include "tests/service_process.h"
#include "tests/status_capture.h"
#include "tests/substitute.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One GET on a fresh connection; status 0 when the exchange failed.
RawResponse Get(std::uint16_t port, const std::string& target) {
  std::optional<RawHttpClient> client = RawHttpClient::Connect(port);
  if (!client || !client->Send(SimpleRequest("GET", target))) return {};
  std::optional<RawResponse> response = client->Read();
  return response ? *response : RawResponse{};
}

// The service's routes over one transmitter record, served in-process on a
// free loopback port, with the status lines captured.
class UploadE2eTest : public ::testing::Test {
 protected:
  UploadE2eTest() {
    dir_ = fs::temp_directory_path() /
           ("upload_e2e_" + std::to_string(::getpid()) + "_" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
    TransmitterOptions options = capture_.Options();
    // Short enough for quick tests, long enough for a busy machine; the
    // exchange limit is above the slowest reply a case trickles in.
    options.reply_silence_limit = 1000ms;
    options.exchange_limit = 3000ms;
    options.cleanup_limit = 500ms;
    transmitter_ = std::make_unique<SerialFileTransmitter>(options);
    RegisterRoutes(&router_, transmitter_.get());
    server_ = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, const Request& r) { router_.ServeHTTP(w, r); });
    transmitter_->PrinterWebServer = server_.get();
    listening_ = server_->Listen(0);
    if (listening_) serving_ = std::thread([this] { server_->Serve(); });
  }

  ~UploadE2eTest() override {
    server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    fs::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(listening_); }

  // A G-code file of `lines` lines "G1 X<i> Y<i>".
  std::string WriteGCode(const std::string& name, int lines) {
    std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < lines; ++i) out << "G1 X" << i << " Y" << i << "\n";
    return path;
  }

  RawResponse Upload(const std::string& path, const std::string& port) {
    return Get(server_->port(),
               "/usbtransferfile?filepath=" + path + "&portname=" + port);
  }

  std::future<RawResponse> StartUpload(const std::string& path,
                                     const std::string& port) {
    return std::async(std::launch::async,
                      [=, this] { return Upload(path, port); });
  }

  RawResponse Cancel() { return Get(server_->port(), "/cancelfiletransfer"); }

  // After a fault: the next upload of `path` (three lines) to a fresh
  // printer arrives line for line and prints.
  void ExpectNextUploadWhole(const std::string& path);

  struct Fault;
  // Runs `fault` against a scripted printer, then checks its status lines,
  // that the port is free and that the next upload of `path` is whole.
  void ExpectFaultEndsCleanly(const Fault& fault, const std::string& path);

  // Status lines written since the last call.
  std::string NewOut() {
    std::string all = capture_.Out();
    std::string fresh = all.substr(out_seen_);
    out_seen_ = all.size();
    return fresh;
  }
  std::string NewErr() {
    std::string all = capture_.Err();
    std::string fresh = all.substr(err_seen_);
    err_seen_ = all.size();
    return fresh;
  }

  fs::path dir_;
  StatusCapture capture_;
  std::unique_ptr<SerialFileTransmitter> transmitter_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  bool listening_ = false;
  std::thread serving_;
  size_t out_seen_ = 0;
  size_t err_seen_ = 0;
};

// One step of a scripted printer: the line it must receive next ("{name}"
// stands for the SD file name, learnt from the "M28" line) and its answer;
// with no line expected, the answer is sent at once.
struct Step {
  std::string expect;
  std::string reply;
};

// Plays `steps` on `peer`; returns the SD file name the service chose.
std::string Play(PtyPeer& peer, const std::vector<Step>& steps,
                 std::string name = "") {
  for (const Step& step : steps) {
    if (step.expect.empty()) {  // the printer speaks unasked
      peer.Write(Substitute(step.reply, "name", name));
      continue;
    }
    std::optional<std::string> line = peer.ReadLine(5s);
    if (!line) {
      ADD_FAILURE() << "printer waited in vain for " << step.expect;
      return name;
    }
    if (step.expect == "M28 {name}\n" && line->starts_with("M28 ")) {
      name = line->substr(4, line->size() - 5);
    }
    EXPECT_EQ(*line, Substitute(step.expect, "name", name));
    if (!step.reply.empty()) peer.Write(Substitute(step.reply, "name", name));
  }
  return name;
}

const std::vector<Step> kOpenFile = {
    {"G802\n", "ok\n"},
    {"M21\n", "echo:SD card ok\nok\n"},
    {"M28 {name}\n", "Writing to file: {name}\nok\n"},
};

// Steps through a whole upload of WriteGCode(_, lines), every line checked.
std::vector<Step> WholeUpload(int lines = 3) {
  std::vector<Step> steps = kOpenFile;
  for (int i = 0; i < lines; ++i) {
    std::string n = std::to_string(i);
    steps.push_back({"G1 X" + n + " Y" + n + "\n", "ok\n"});
  }
  steps.insert(steps.end(), {{"M29 {name}\n", "Done saving file.\n"},
                             {"M32 {name}\n", "ok\n"}});
  return steps;
}

// Steps of a whole upload up to and including the one that expects
// `expect`, which gets no answer.
std::vector<Step> UploadUntil(const std::string& expect) {
  std::vector<Step> steps;
  for (const Step& step : WholeUpload()) {
    steps.push_back(step);
    if (step.expect == expect) {
      steps.back().reply.clear();
      break;
    }
  }
  return steps;
}

// True when nothing holds the port any more.
bool PortIsFree(const std::string& path) {
  std::unique_ptr<SerialPort> port = OpenSerialPort(path);
  return port != nullptr;
}

TEST_F(UploadE2eTest, ThreeLinesScriptedExactly) {
  PtyPeer peer;
  std::string path = WriteGCode("three.gcode", 3);
  auto upload = StartUpload(path, peer.Path());
  std::vector<Step> steps = WholeUpload();
  steps[4].reply = "ok T:20.0\n";  // the 2nd line's "ok" with temperatures
  std::string name = Play(peer, steps);
  RawResponse reply = upload.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(NewOut(), "Pct:0\nPct:34\nPct:67\nPM5\n");
  EXPECT_EQ(NewErr(), "");
  EXPECT_EQ(transmitter_->Filename, name);
  EXPECT_FALSE(peer.ReadLine(100ms));
  EXPECT_TRUE(PortIsFree(peer.Path()));
}

TEST_F(UploadE2eTest, CancelMidStreamClosesTheFileAndIsRememberedLater) {
  PtyPeer peer;
  std::string path = WriteGCode("cancelled.gcode", 3);
  auto upload = StartUpload(path, peer.Path());
  std::vector<Step> steps = kOpenFile;
  steps.push_back({"G1 X0 Y0\n", "ok\n"});
  steps.push_back({"G1 X1 Y1\n", ""});  // held while the cancel arrives
  std::string name = Play(peer, steps);

  RawResponse cancel = Cancel();
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "");
  EXPECT_EQ(upload.wait_for(0ms), std::future_status::timeout)
      << "the cancel is answered without waiting for the run";

  peer.Write("ok\n");
  Play(peer, {{"M29 {name}\n", "Done saving file.\n"}, {"G801\n", "ok\n"}},
       name);
  EXPECT_EQ(upload.get().status, 200);
  EXPECT_EQ(NewOut(), "Pct:0\nPct:34\nPM4\n");
  EXPECT_EQ(NewErr(), "");
  EXPECT_EQ(transmitter_->PreviousFileName, name);
  EXPECT_TRUE(PortIsFree(peer.Path()));

  // The next upload finds the card refusing its new file and closes the
  // cancelled one by name.
  upload = StartUpload(path, peer.Path());
  Play(peer, {{"G802\n", "ok\n"},
              {"M21\n", "SD card ok\nok\n"},
              {"M28 {name}\n", "ok\n"},
              {"M29 " + name + "\n", ""},
              {"G801\n", "ok\n"}});
  upload.get();
  EXPECT_EQ(NewErr(), "PE6\n");
}

TEST_F(UploadE2eTest, SecondUploadWhileOneRunsIsRefused) {
  PtyPeer first_printer, second_printer;
  std::string first = WriteGCode("first.gcode", 2);
  std::string second = WriteGCode("second.gcode", 4);
  auto upload = StartUpload(first, first_printer.Path());
  std::vector<Step> steps = kOpenFile;
  steps.push_back({"G1 X0 Y0\n", ""});
  std::string name = Play(first_printer, steps);

  RawResponse refused = Upload(second, second_printer.Path());
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(NewErr(), "PE1\n");
  EXPECT_FALSE(second_printer.ReadLine(100ms));

  first_printer.Write("ok\n");
  Play(first_printer, {{"G1 X1 Y1\n", "ok\n"},
                       {"M29 {name}\n", "Done saving file.\n"},
                       {"M32 {name}\n", "ok\n"}},
       name);
  upload.get();
  // Read only once the first run has ended: its thread wrote the path.
  EXPECT_EQ(transmitter_->GCodeFilePath, first);
  EXPECT_EQ(NewOut(), "Pct:0\nPct:50\nPM5\n");
  EXPECT_EQ(NewErr(), "");
  // Read once the run is over: the refused upload never wrote the field.
  EXPECT_EQ(transmitter_->GCodeFilePath, first);
}

TEST_F(UploadE2eTest, CancelWithNoUploadRunningIsForgotten) {
  EXPECT_EQ(Cancel().status, 200);
  PtyPeer peer;
  std::string path = WriteGCode("after_cancel.gcode", 1);
  auto upload = StartUpload(path, peer.Path());
  Play(peer, WholeUpload(1));
  upload.get();
  EXPECT_EQ(NewOut(), "Pct:0\nPM5\n");
}

TEST_F(UploadE2eTest, FileWithNothingToSendNeverOpensThePort) {
  PtyPeer peer;
  std::string path = (dir_ / "comments.gcode").string();
  std::ofstream(path) << "; generated by a slicer\n\n;LAYER:0\n";
  RawResponse reply = Upload(path, peer.Path());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(NewErr(), "PE2\n");
  EXPECT_EQ(NewOut(), "");
  EXPECT_FALSE(peer.ReadLine(200ms));
}

TEST_F(UploadE2eTest, MissingQueryValuesFailBeforeThePrinter) {
  std::string path = WriteGCode("present.gcode", 2);
  const struct {
    std::string target;
    const char* err;
  } cases[] = {
      {"/usbtransferfile", "PE2\n"},
      {"/usbtransferfile?portname=/dev/null", "PE2\n"},
      {"/usbtransferfile?filepath=" + path, "PE1\n"},
      {"/usbtransferfile?filepath=" + path + "&portname=", "PE1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse reply = Get(server_->port(), c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(NewErr(), c.err);
    EXPECT_EQ(NewOut(), "");
    EXPECT_TRUE(transmitter_->CleanedGCodeLines.empty());
    EXPECT_EQ(transmitter_->PortName, "");
  }
}

TEST_F(UploadE2eTest, SilentPrinterEndsTheWaitButTrickleKeepsItAlive) {
  PtyPeer peer;
  std::string path = WriteGCode("silence.gcode", 2);
  auto upload = StartUpload(path, peer.Path());
  std::vector<Step> steps = kOpenFile;
  steps.push_back({"G1 X0 Y0\n", ""});
  Play(peer, steps);
  // Each byte comes within the 1 s limit though the reply as a whole takes
  // longer: the wait goes on.
  for (char c : std::string("ok\n")) {
    std::this_thread::sleep_for(600ms);
    peer.Write(std::string(1, c));
  }
  Play(peer, {{"G1 X1 Y1\n", ""}});  // and now nothing at all
  RawResponse reply = upload.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(NewErr(), "PE4\n");
  EXPECT_EQ(NewOut(), "Pct:0\nPct:50\n");
  EXPECT_TRUE(PortIsFree(peer.Path()));
  EXPECT_TRUE(transmitter_->CleanedGCodeLines.empty());
}

TEST_F(UploadE2eTest, QueryValuesAreDecodedBeforeUse) {
  PtyPeer peer;
  std::string path = WriteGCode("with blank.gcode", 1);
  std::string encoded = path.substr(0, path.find("with blank")) + "with+blank.gcode";
  auto upload = std::async(std::launch::async, [&] {
    return Get(server_->port(), "/usbtransferfile?filepath=" + encoded +
                                    ";portname=" + peer.Path() +
                                    "&filepath=/nonexistent");
  });
  Play(peer, WholeUpload(1));
  EXPECT_EQ(upload.get().status, 200);
  EXPECT_EQ(NewOut(), "Pct:0\nPM5\n");
}

TEST_F(UploadE2eTest, SimulatorReceivesTheFileOnItsCard) {
  PrinterSimulatorProcess printer;
  ASSERT_TRUE(printer.Started());
  std::string path = (dir_ / "part.gcode").string();
  std::ofstream(path, std::ios::binary)
      << "; header\r\nG28\r\nM104 S200 ; heat\r\n  G1 X5  \nG1 Y5";
  RawResponse reply = Upload(path, printer.PortPath());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(NewOut(), "Pct:0\nPct:25\nPct:50\nPct:75\nPM5\n");
  EXPECT_EQ(NewErr(), "");
  const std::string& name = transmitter_->Filename;
  EXPECT_EQ(printer.SdFiles(), std::vector<std::string>{name});
  EXPECT_EQ(printer.SdFile(name), "G28\nM104 S200\n  G1 X5  \nG1 Y5\n");
  EXPECT_EQ(printer.ReceivedLines(),
            "G802\nM21\nM28 " + name + "\nG28\nM104 S200\n  G1 X5  \nG1 Y5\nM29 " +
                name + "\nM32 " + name + "\n");
}


void UploadE2eTest::ExpectNextUploadWhole(const std::string& path) {
  PtyPeer peer;
  auto upload = StartUpload(path, peer.Path());
  Play(peer, WholeUpload());
  EXPECT_EQ(upload.get().status, 200);
  EXPECT_EQ(NewOut(), "Pct:0\nPct:34\nPct:67\nPM5\n");
  EXPECT_EQ(NewErr(), "");
  EXPECT_FALSE(peer.ReadLine(100ms));
  EXPECT_TRUE(PortIsFree(peer.Path()));
}

// How long after a cancel a run may take to end while the printer talks:
// the clean-up's limit and then some, below the exchange limit.
constexpr auto kCancelBound = 2500ms;

// What happens once the scripted steps are played.
enum class Then {
  kWait,    // nothing: the printer says what its steps say, then is silent
  kUnplug,  // the printer hangs up
  kCancel,  // the host cancels, then the printer plays `after`
  kTalk,    // the printer keeps sending lines that decide nothing
  kTalkThenCancel,  // the same, and the host cancels while it talks
};

struct UploadE2eTest::Fault {
  const char* name;
  std::vector<Step> steps;  // the last one is usually left unanswered
  Then then;
  std::vector<Step> after;  // played after a cancel
  const char* out;
  const char* err;
  // The request, "{port}" standing for the printer's path; empty: an upload
  // of the file given to ExpectFaultEndsCleanly.
  std::string target = "";
};

void UploadE2eTest::ExpectFaultEndsCleanly(const Fault& fault,
                                           const std::string& path) {
  SCOPED_TRACE(fault.name);
  {
    PtyPeer peer;
    std::future<RawResponse> request =
        fault.target.empty()
            ? StartUpload(path, peer.Path())
            : std::async(std::launch::async,
                         [this, target = Substitute(fault.target, "port",
                                                    peer.Path())] {
                           return Get(server_->port(), target);
                         });
    std::string name = Play(peer, fault.steps);
    std::atomic<bool> talking = true;
    std::thread talker;
    switch (fault.then) {
      case Then::kWait:
        break;
      case Then::kUnplug:
        peer.Unplug();
        break;
      case Then::kCancel:
        // Answered once the flag is set, so whatever the printer says
        // next is read by a run that has been cancelled.
        EXPECT_EQ(Cancel().status, 200);
        Play(peer, fault.after, name);
        break;
      case Then::kTalk:
      case Then::kTalkThenCancel:
        talker = std::thread([&] {
          while (talking) {
            peer.Write("echo:busy: processing\n");
            std::this_thread::sleep_for(50ms);
          }
        });
        break;
    }
    // A cancel ends the run within the clean-up limit whatever the printer
    // says, far sooner than the exchange limit that would end it otherwise.
    if (fault.then == Then::kTalkThenCancel) {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(Cancel().status, 200);
    }
    std::future_status ended = request.wait_for(
        fault.then == Then::kTalkThenCancel ? kCancelBound : 10s);
    talking = false;
    if (talker.joinable()) talker.join();
    ASSERT_EQ(ended, std::future_status::ready);
    EXPECT_EQ(request.get().status, 200);
    // What the clean-up sent to the printer that never answered it.
    if (fault.then == Then::kTalkThenCancel) Play(peer, fault.after, name);
    EXPECT_EQ(NewOut(), fault.out);
    EXPECT_EQ(NewErr(), fault.err);
    if (fault.then != Then::kUnplug) {
      EXPECT_FALSE(peer.ReadLine(100ms)) << "nothing may follow";
      EXPECT_TRUE(PortIsFree(peer.Path()));
    }
  }
  ExpectNextUploadWhole(path);
}

TEST_F(UploadE2eTest, UnplugAtEachPhaseEndsTheRunAndTheNextUploadIsWhole) {
  const Fault cases[] = {
      {"firmware check", UploadUntil("G802\n"), Then::kUnplug, {}, "", "PE4\n"},
      {"SD start", UploadUntil("M21\n"), Then::kUnplug, {}, "", "PE4\n"},
      {"SD start, after \"SD card ok\"",
       {{"G802\n", "ok\n"}, {"M21\n", "SD card ok\n"}}, Then::kUnplug, {}, "",
       "PE4\n"},
      {"SD open", UploadUntil("M28 {name}\n"), Then::kUnplug, {}, "", "PE4\n"},
      {"mid-stream", UploadUntil("G1 X1 Y1\n"), Then::kUnplug, {},
       "Pct:0\nPct:34\n", "PE4\n"},
      {"SD close", UploadUntil("M29 {name}\n"), Then::kUnplug, {},
       "Pct:0\nPct:34\nPct:67\n", "PE4\n"},
      // The file is on the card by then; the print start's answer is not
      // waited for as a condition of success.
      {"print start", UploadUntil("M32 {name}\n"), Then::kUnplug, {},
       "Pct:0\nPct:34\nPct:67\nPM5\n", "PE4\n"},
      {"reset after a card failure",
       {{"G802\n", "ok\n"}, {"M21\n", "SD init fail\n"}, {"G801\n", ""}},
       Then::kUnplug, {}, "", "PE9\nPE4\n"},
      {"asking whether a print runs", {{"M27\n", ""}}, Then::kUnplug, {}, "",
       "PE4\n", "/updateoffsetvalue?offsetValue=-1.5&portname={port}"},
      {"setting the Z offset", {{"M27\n", "ok\n"}, {"M851 Z-1.5\n", ""}}, Then::kUnplug,
       {}, "", "PE4\n", "/updateoffsetvalue?offsetValue=-1.5&portname={port}"},
      {"saving the Z offset",
       {{"M27\n", "ok\n"}, {"M851 Z-1.5\n", "ok\n"}, {"M500\n", ""}},
       Then::kUnplug, {}, "", "PE4\n",
       "/updateoffsetvalue?offsetValue=-1.5&portname={port}"},
      {"reading the Z offset", {{"M851\n", ""}}, Then::kUnplug, {}, "", "PE4\n",
       "/getoffsetvalue?printername={port}"},
  };
  std::string path = WriteGCode("unplugged.gcode", 3);
  for (const Fault& c : cases) ExpectFaultEndsCleanly(c, path);
}

TEST_F(UploadE2eTest, GarbageAndRefusalsArePassedOverOrEndTheRun) {
  static constexpr char kBinary[] = "\0\x01\xff\xfe\x80\x1b[2J\0\r\n\0\n";
  const std::string binary(kBinary, sizeof kBinary - 1);
  std::vector<Step> refused_first_line = kOpenFile;
  refused_first_line.insert(
      refused_first_line.end(),
      {{"G1 X0 Y0\n", "Error:Printer halted. kill() called!\n"},
       {"M29 {name}\n", "Done saving file.\n"},
       {"G801\n", "ok\n"}});
  const Fault cases[] = {
      {"NUL and binary lines before the firmware's ok",
       {{"G802\n", binary + "ok\n"},
        {"M21\n", "SD card ok\nok\n"},
        {"M28 {name}\n", "Writing to file: {name}\n" + binary + "ok\n"},
        {"G1 X0 Y0\n", "ok\n"},
        {"G1 X1 Y1\n", "ok\n"},
        {"G1 X2 Y2\n", "ok\n"},
        {"M29 {name}\n", binary + "Done saving file.\n"},
        {"M32 {name}\n", binary + "ok\n"}},
       Then::kWait, {}, "Pct:0\nPct:34\nPct:67\nPM5\n", ""},
      // While streaming, the first line after a G-code line decides: one
      // without "ok" refuses it, and the run closes the file and resets.
      {"binary in place of a line's ok",
       {{"G802\n", "ok\n"},
        {"M21\n", "SD card ok\nok\n"},
        {"M28 {name}\n", "Writing to file: {name}\nok\n"},
        {"G1 X0 Y0\n", binary + "ok\n"},
        {"M29 {name}\n", "Done saving file.\n"},
        {"G801\n", "ok\n"}},
       Then::kWait, {}, "Pct:0\n", "PE10\n"},
      {"an error in place of a line's ok", refused_first_line, Then::kWait, {},
       "Pct:0\n", "PE10\n"},
      {"a line with no end while the card starts",
       {{"G802\n", "ok\n"},
        {"M21\n", std::string(LineReader::kMaxLineSize + 1, 'A')}},
       Then::kWait, {}, "", "PE4\n"},
      {"a line with no end mid-stream",
       {{"G802\n", "ok\n"},
        {"M21\n", "SD card ok\nok\n"},
        {"M28 {name}\n", "Writing to file: {name}\nok\n"},
        {"G1 X0 Y0\n", std::string(LineReader::kMaxLineSize + 1, '\0')}},
       Then::kWait, {}, "Pct:0\n", "PE4\n"},
      // The printer goes quiet: no reset, nobody would answer.
      {"silence after \"SD card ok\"",
       {{"G802\n", "ok\n"}, {"M21\n", "SD card ok\n"}}, Then::kWait, {}, "",
       "PE4\n"},
  };
  std::string path = WriteGCode("garbage.gcode", 3);
  for (const Fault& c : cases) ExpectFaultEndsCleanly(c, path);
}

// Lines that decide nothing keep the silence limit from ever firing; the
// exchange limit ends the wait as if the printer had gone silent.
TEST_F(UploadE2eTest, APrinterThatTalksButNeverSaysOkEndsInPe4) {
  const Fault cases[] = {
      {"firmware check", UploadUntil("G802\n"), Then::kTalk, {}, "", "PE4\n"},
      {"SD open", UploadUntil("M28 {name}\n"), Then::kTalk, {}, "", "PE4\n"},
      {"SD close", UploadUntil("M29 {name}\n"), Then::kTalk, {},
       "Pct:0\nPct:34\nPct:67\n", "PE4\n"},
  };
  std::string path = WriteGCode("talked_over.gcode", 3);
  for (const Fault& c : cases) ExpectFaultEndsCleanly(c, path);
}

// A printer that talks without ever deciding, at each phase, and a cancel:
// the upload ends within the clean-up's bound, "PM4", the port free.
TEST_F(UploadE2eTest, CancelWhileThePrinterTalksWithoutDecidingEndsSoon) {
  const Fault cases[] = {
      {"firmware check", UploadUntil("G802\n"), Then::kTalkThenCancel,
       {{"G801\n", ""}}, "PM4\n", "PE4\n"},
      {"SD start", UploadUntil("M21\n"), Then::kTalkThenCancel,
       {{"G801\n", ""}}, "PM4\n", "PE4\n"},
      // Unanswered steps of the clean-up end at their share of its limit:
      // the close and the reset always go out, and one "PE4" says so.
      {"SD open", UploadUntil("M28 {name}\n"), Then::kTalkThenCancel,
       {{"M29 {name}\n", ""}, {"G801\n", ""}}, "PM4\n", "PE4\n"},
      {"mid-stream", UploadUntil("G1 X1 Y1\n"), Then::kTalkThenCancel,
       {{"M29 {name}\n", ""}, {"G801\n", ""}}, "Pct:0\nPct:34\nPM4\n", "PE4\n"},
      {"SD close", UploadUntil("M29 {name}\n"), Then::kTalkThenCancel,
       {{"M29 {name}\n", ""}, {"G801\n", ""}}, "Pct:0\nPct:34\nPct:67\nPM4\n",
       "PE4\n"},
      {"print start", UploadUntil("M32 {name}\n"), Then::kTalkThenCancel,
       {{"G801\n", ""}}, "Pct:0\nPct:34\nPct:67\nPM4\n", "PE4\n"},
  };
  std::string path = WriteGCode("talk_and_cancel.gcode", 3);
  for (const Fault& c : cases) ExpectFaultEndsCleanly(c, path);
}

// A cancel is seen at the next line the printer sends: during the opening
// steps it ends the run (closing the SD file once asked for) with a reset;
// from the file's close on it comes too late and the print starts.
TEST_F(UploadE2eTest, CancelAtEachPhaseAndTheNextUploadIsWhole) {
  const std::vector<Step> reset = {{"G801\n", "ok\n"}};
  const std::vector<Step> close_and_reset = {
      {"M29 {name}\n", "Done saving file.\n"}, {"G801\n", "ok\n"}};
  auto then = [](std::string said, std::vector<Step> steps) {
    steps.insert(steps.begin(), Step{"", std::move(said)});
    return steps;
  };
  const Fault cases[] = {
      {"firmware check", UploadUntil("G802\n"), Then::kCancel,
       then("echo:busy: processing\n", reset), "PM4\n", ""},
      {"SD start", UploadUntil("M21\n"), Then::kCancel,
       then("echo:busy: processing\n", reset), "PM4\n", ""},
      // The first line after "M28" is taken as the file's announcement.
      {"SD open", UploadUntil("M28 {name}\n"), Then::kCancel,
       then("Writing to file: {name}\necho:busy: processing\n",
            close_and_reset),
       "PM4\n", ""},
      {"mid-stream", UploadUntil("G1 X1 Y1\n"), Then::kCancel,
       then("ok\n", close_and_reset), "Pct:0\nPct:34\nPM4\n", ""},
      {"SD close", UploadUntil("M29 {name}\n"), Then::kCancel,
       then("Done saving file.\n", {{"M32 {name}\n", "ok\n"}}),
       "Pct:0\nPct:34\nPct:67\nPM5\n", ""},
      {"print start", UploadUntil("M32 {name}\n"), Then::kCancel,
       then("ok\n", {}), "Pct:0\nPct:34\nPct:67\nPM5\n", ""},
  };
  std::string path = WriteGCode("cancelled.gcode", 3);
  for (const Fault& c : cases) ExpectFaultEndsCleanly(c, path);
}

TEST_F(UploadE2eTest, SimulatorFaultsEndTheRunWithTheirCode) {
  const struct {
    std::vector<std::string> options;
    const char* err;
    const char* out;
  } cases[] = {
      {{"--fault", "sd-init-fail"}, "PE9\n", ""},
      {{"--fault", "write-error"}, "PE10\n", ""},
      {{"--fault", "open-failed"}, "PE12\n", ""},
      {{"--fault", "line-number"}, "PE6\n", ""},
      {{"--fault", "lone-ok"}, "PE6\n", ""},
      {{"--fault", "crlf-ok"}, "PE4\n", ""},  // "ok\r" never passes the check
      {{"--fault", "file-line-error", "--fault-line", "2"}, "PE10\n", "Pct:0\nPct:25\n"},
      {{"--fault", "save-missing"}, "", "Pct:0\nPct:25\nPct:50\nPct:75\n"},
      // Hangs up after answering the 2nd file line; the 3rd is sent first.
      {{"--unplug-after", "5"}, "PE4\n", "Pct:0\nPct:25\nPct:50\n"},
  };
  std::string path = WriteGCode("four.gcode", 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    PrinterSimulatorProcess printer(c.options);
    ASSERT_TRUE(printer.Started());
    RawResponse reply = Upload(path, printer.PortPath());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(NewErr(), c.err);
    EXPECT_EQ(NewOut(), c.out);
    // A printer that hung up has no port left to open.
    if (c.options[0] != "--unplug-after") {
      EXPECT_TRUE(PortIsFree(printer.PortPath()));
    }
  }
}

// The real binary in a network namespace of its own: what the host reads on
// its standard output and standard error, and a large file landing intact.
TEST(UploadRealServiceTest, UploadsToTheSimulatorThroughTheBinary) {
  IsolatedNetwork network;
  if (!network.ok()) GTEST_SKIP() << "needs root: " << network.error();
  char pattern[] = "/tmp/upload_service_XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "resources");
  fs::copy_file(fs::path(PRINTER_LINK_SOURCE_DIR) / "resources" /
                    "program_messages.json",
                dir / "resources" / "program_messages.json");
  std::string small = (dir / "three.gcode").string();
  std::ofstream(small, std::ios::binary) << "G28 ; home\nG1 X1\nG1 X2\n";
  // Under Wine every line crosses its server, about ten times slower; the
  // 20,000-line case of the printer end-to-end tests covers that size there.
  const int large_lines = UnderWine() ? 2000 : 100000;
  std::string large_text;
  for (int i = 0; i < large_lines; ++i) {
    large_text += "G1 X" + std::to_string(i % 200) + "." + std::to_string(i % 997) +
                  " Y" + std::to_string(i % 151) + " E" + std::to_string(i) + "\n";
  }
  std::string large = (dir / "large.gcode").string();
  std::ofstream(large, std::ios::binary) << large_text;

  auto service = ServiceProcess::Start(network, dir.string());
  ASSERT_NE(service, nullptr);
  auto upload = [&](const std::string& path, const std::string& port) {
    auto client = network.Connect(8000);
    EXPECT_TRUE(client.has_value());
    if (!client) return RawResponse{};
    client->Send(SimpleRequest(
        "GET", "/usbtransferfile?filepath=" + path + "&portname=" + port));
    // Only a guard against a hang, below CTest's limit.
    auto response = client->Read(false, std::chrono::seconds(280));
    EXPECT_TRUE(response.has_value());
    return response ? *response : RawResponse{};
  };

  {
    PrinterSimulatorProcess printer;
    ASSERT_TRUE(printer.Started());
    RawResponse response = upload(small, ServicePortName(printer.PortPath()));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(service->Out(), "Pct:0\nPct:34\nPct:67\nPM5\n");
    EXPECT_EQ(service->Err(), "");
    std::vector<std::string> files = printer.SdFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(printer.SdFile(files[0]), "G28\nG1 X1\nG1 X2\n");
  }
  {
    PrinterSimulatorProcess printer;
    ASSERT_TRUE(printer.Started());
    RawResponse response = upload(large, ServicePortName(printer.PortPath()));
    EXPECT_EQ(response.status, 200);
    std::string out = service->Out();
    EXPECT_TRUE(out.ends_with("Pct:100\nPM5\n")) << out.substr(out.size() - 40);
    EXPECT_EQ(service->Err(), "");
    std::vector<std::string> files = printer.SdFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(printer.SdFile(files[0]) == large_text)
        << "the SD file differs from the uploaded one";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace printer_link
