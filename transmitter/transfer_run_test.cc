#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_serial_port.h"
#include "tests/numbered_text.h"
#include "tests/status_capture.h"
#include "tests/substitute.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;

const char* const kDialogueWords[] = {"G802", "M21", "M28", "M29", "M32", "G801",
                                      "M27", "M110"};

// `line` without the envelope of a numbered line ("N<k> ", "*<sum>").
std::string Unenveloped(const std::string& line) {
  if (!line.starts_with("N")) return line;
  const size_t blank = line.find(' ');
  const size_t star = line.rfind('*');
  if (blank == std::string::npos || star == std::string::npos || star < blank) return line;
  return line.substr(blank + 1, star - blank - 1) + "\n";
}

// A transmitter whose port is a fake printer that answers the dialogue the
// way a healthy printer does and "ok" to every file line, unless the test
// overrides a command's reply or a file line's reply.
class TransferRunTest : public ::testing::Test {
 protected:
  TransferRunTest() {
    dir_ = fs::temp_directory_path() /
           ("transfer_run_test_" + std::to_string(getpid()) + "_" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
    MakeTransmitter();
  }
  ~TransferRunTest() override { fs::remove_all(dir_); }

  void MakeTransmitter() {
    TransmitterOptions options = capture_.Options();
    options.reply_silence_limit = silence_limit_;
    options.exchange_limit = exchange_limit_;
    options.cleanup_limit = cleanup_limit_;
    options.numbered_window_bytes = window_bytes_;
    options.open_serial_port = [this](const std::string& name) {
      opened_.push_back(name);
      std::unique_ptr<SerialPort> port;
      if (name == "/dev/fake") {
        wire_ = std::make_shared<FakeWire>();
        wire_->responder = [this](const std::string& line) {
          return Respond(line);
        };
        wire_->throw_after_lines = throw_after_lines_;
        wire_->endless = endless_;
        wire_->latency = latency_;
        if (!left_over_.empty()) {
          // A bridge hands what it kept over once the port is read from,
          // ahead of the answers to what is sent after the open.
          wire_->held = left_over_;
          wire_->hold_replies = true;
        }
        file_line_ = 0;
        port = std::make_unique<FakeSerialPort>(wire_);
      }
      return port;
    };
    t_ = std::make_unique<SerialFileTransmitter>(options);
  }

  // A printer that, once it has nothing to answer, keeps sending lines
  // that decide nothing; each exchange ends at `exchange_limit`.
  void MakeTalkativeTransmitter(std::chrono::milliseconds exchange_limit) {
    exchange_limit_ = exchange_limit;
    endless_ = "echo:busy: processing\n";
    MakeTransmitter();
  }

  std::string Respond(const std::string& line) {
    const std::string plain = Unenveloped(line);
    std::string word = plain.substr(0, plain.find_first_of(" \n"));
    for (const char* w : kDialogueWords) {
      if (word != w) continue;
      if (on_command_) on_command_(word);
      // A numbered command is checked as a file line is; taken, it is
      // answered as itself.
      if (plain != line && on_numbered_command_) {
        if (std::string refusal = on_numbered_command_(line); !refusal.empty()) {
          return refusal;
        }
      }
      if (auto it = command_replies_.find(word); it != command_replies_.end()) {
        return it->second;
      }
      if (word == "M27") return "Not SD printing\nok\n";
      if (word == "M21") return "echo:SD card ok\nok\n";
      if (word == "M28") return "Writing to file: " + t_->Filename + "\nok\n";
      if (word == "M29") return "Done saving file.\n";
      // Stock firmware (its commands numbered) announces the print first.
      if (word == "M32" && plain != line) {
        const std::string& name = t_->Filename;
        return "echo:Now fresh file: " + name + "\nFile opened: " + name +
               " Size: 9\nFile selected\nok\n";
      }
      return "ok\n";
    }
    // The question for the firmware's count is no file line: index -1.
    if (line == "M105\n" && on_file_line_) return on_file_line_(-1);
    int index = file_line_++;
    if (on_file_line_) return on_file_line_(index);
    return "ok\n";
  }

  // Writes `lines` lines "G1 X<i>" for the next Run() to the fake port.
  void PrepareUpload(int lines) {
    path_ = (dir_ / "part.gcode").string();
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < lines; ++i) out << "G1 X" << i << "\n";
    port_ = "/dev/fake";
  }

  // One upload as the handler runs it.
  bool Run() { return t_->Upload(path_, port_); }

  // The file lines the printer received, in order.
  std::vector<std::string> FileLinesWritten() const {
    std::vector<std::string> lines;
    for (const std::string& l : wire_->written) {
      if (l.starts_with("G1 X")) lines.push_back(l);
    }
    return lines;
  }

  // Stock firmware while saving: a plain line (a file line or the question
  // for its count) is refused with a request for line numbers stating its
  // count; numbered line `index` gets `numbered(index)`, and counts when
  // that takes it.
  void AskForLineNumbers(std::function<std::string(int index)> numbered) {
    asked_last_ = 0;
    on_file_line_ = [this, numbered](int index) -> std::string {
      const std::string& line = wire_->written.back();
      if (!line.starts_with("N")) {
        return "Error:No Checksum with line number, Last Line: " +
               std::to_string(asked_last_) + "\nResend: " +
               std::to_string(asked_last_ + 1) + "\nok\n";
      }
      std::string reply = numbered(index);
      if (reply.find("Error:") == std::string::npos &&
          reply.find("ok") != std::string::npos) {
        asked_last_ = std::stol(line.substr(1));
      }
      return reply;
    };
  }

  void ExpectRunStateCleared() {
    EXPECT_TRUE(t_->CleanedGCodeLines.empty());
    EXPECT_EQ(t_->PortName, "");
    EXPECT_EQ(t_->CurrentLine, 0);
    EXPECT_EQ(t_->PreviousLine, 0);
    EXPECT_EQ(t_->FileTransferPercentage, 0);
  }

  fs::path dir_;
  StatusCapture capture_;
  std::unique_ptr<SerialFileTransmitter> t_;
  std::shared_ptr<FakeWire> wire_;
  std::vector<std::string> opened_;
  std::map<std::string, std::string> command_replies_;
  std::function<void(const std::string& word)> on_command_;
  std::function<std::string(int index)> on_file_line_;
  // A numbered dialogue command: a refusal, or empty when it was taken.
  std::function<std::string(const std::string& line)> on_numbered_command_;
  int throw_after_lines_ = -1;
  int file_line_ = 0;
  long asked_last_ = 0;  // AskForLineNumbers(): the count of the printer
  std::string endless_;  // what the printer floods with once it has no reply
  std::string left_over_;  // said before the open, handed over after it
  std::chrono::milliseconds silence_limit_{200};
  std::chrono::milliseconds latency_{0};  // of every reply, as over a bridge
  std::chrono::milliseconds exchange_limit_{60000};
  std::chrono::milliseconds cleanup_limit_{3000};
  // The scripted replies answer each line as it is written, as only a
  // printer taking one line at a time would: no numbered line goes ahead
  // unless a test sets a window and a printer that keeps count.
  std::size_t window_bytes_ = 0;
  std::string path_;  // what Run() uploads, and where
  std::string port_;
};

std::string PctLines(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += "Pct:" + std::to_string(v) + "\n";
  return out;
}

TEST_F(TransferRunTest, ThreeLinesReachTheCardAndThePrintStarts) {
  PrepareUpload(3);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:34\nPct:67\nPM5\n");
  EXPECT_EQ(capture_.Err(), "");

  const std::string& name = t_->Filename;
  std::vector<std::string> expected = {
      "G802\n",   "M21\n",    "M28 " + name + "\n", "G1 X0\n",
      "G1 X1\n",  "G1 X2\n",  "M29 " + name + "\n", "M32 " + name + "\n"};
  EXPECT_EQ(wire_->written, expected);
  EXPECT_EQ(opened_, std::vector<std::string>{"/dev/fake"});
  EXPECT_EQ(wire_->dtr, (std::vector<bool>{true, false}));
  EXPECT_TRUE(wire_->closed);
  // The first read waits for a quiet line, every later one for an answer,
  // but for the look, after the check's bare "ok", for stock firmware's
  // answer behind it.
  ASSERT_FALSE(wire_->read_silences.empty());
  EXPECT_LE(wire_->read_silences.front(), QuietStart{}.quiet);
  int short_reads = 0;
  for (size_t i = 1; i < wire_->read_silences.size(); ++i) {
    if (wire_->read_silences[i] <= QuietStart{}.quiet) {
      ++short_reads;
    } else {
      EXPECT_EQ(wire_->read_silences[i], std::chrono::milliseconds(200));
    }
  }
  EXPECT_LE(short_reads, 1);
  ExpectRunStateCleared();
  EXPECT_EQ(t_->GCodeNumberOfLines, 3);
  EXPECT_EQ(t_->PreviousFileName, "");
}

TEST_F(TransferRunTest, ProgressLinesFollowTheDoubleArithmetic) {
  std::vector<int> upto99;
  for (int v = 0; v <= 99; ++v) {
    if (v != 7 && v != 14 && v != 28 && v != 55) upto99.push_back(v);
  }
  std::vector<int> upto100;
  for (int v = 0; v <= 100; ++v) upto100.push_back(v);
  const struct {
    int lines;
    std::vector<int> progress;
  } cases[] = {
      {1, {0}}, {3, {0, 34, 67}}, {4, {0, 25, 50, 75}},
      {100, upto99}, {250, upto100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    PrepareUpload(c.lines);
    size_t before = capture_.Out().size();
    ASSERT_TRUE(Run());
    EXPECT_EQ(capture_.Out().substr(before), PctLines(c.progress) + "PM5\n");
    EXPECT_EQ(FileLinesWritten().size(), static_cast<size_t>(c.lines));
  }
}

TEST_F(TransferRunTest, ProgressLineFollowsItsLineBeforeTheReply) {
  // For 250 lines: "Pct:0" with the 1st line, "Pct:1" with the 2nd, none
  // with the 3rd, "Pct:2" with the 4th, "Pct:100" with the 249th, none with
  // the 250th. Record what stdout held when each line's reply was due.
  PrepareUpload(250);
  std::vector<std::string> out_at_reply;
  on_file_line_ = [&](int) {
    out_at_reply.push_back(capture_.Out());
    return std::string("ok\n");
  };
  ASSERT_TRUE(Run());
  ASSERT_EQ(out_at_reply.size(), 250u);
  auto with_line = [&](int i) {  // progress written with line i (from 1)
    std::string prev = i == 1 ? "" : out_at_reply[i - 2];
    return out_at_reply[i - 1].substr(prev.size());
  };
  EXPECT_EQ(with_line(1), "");  // written after the line, before its reply
  EXPECT_EQ(with_line(2), "Pct:0\n");
  EXPECT_EQ(with_line(3), "Pct:1\n");
  EXPECT_EQ(with_line(4), "");
  EXPECT_EQ(with_line(5), "Pct:2\n");
  EXPECT_EQ(with_line(250), "Pct:100\n");
  EXPECT_EQ(capture_.Out().substr(out_at_reply[249].size()), "PM5\n");
}

TEST_F(TransferRunTest, FailureExits) {
  const struct {
    const char* label;
    std::map<std::string, std::string> command_replies;
    std::function<std::string(int)> file_line_reply;
    bool result;
    const char* out;
    const char* err;
    const char* last_written;  // "{name}" is the Filename; null: no port
    size_t file_lines_sent;
    int throw_after_lines = -1;
    const char* port = "/dev/fake";
  } cases[] = {
      {"reply without ok", {},
       [](int i) { return i == 1 ? "Error:checksum mismatch, Last Line: 0\n"
                                 : "ok\n"; },
       false, "Pct:0\nPct:34\n", "PE10\n", "G801\n", 2},
      {"upper-case OK", {}, [](int) { return "OK\n"; }, false, "Pct:0\n", "PE10\n",
       "G801\n", 1},
      {"reply read fails", {},
       [](int i) { return i == 1 ? "" : "ok\n"; }, false, "Pct:0\nPct:34\n",
       "PE4\n", "G1 X1\n", 2},
      {"SD card fails", {{"M21", "SD init fail\n"}}, nullptr, false, "",
       "PE9\n", "G801\n", 0},
      {"file does not open", {{"M28", "ok\n"}}, nullptr, false, "", "PE6\n",
       "G801\n", 0},
      {"close answered missing error message",
       {{"M29", "echo:Missing error message !!!!!!!\n"}}, nullptr, false,
       "Pct:0\nPct:34\nPct:67\n", "", "M29 {name}\n", 3},
      {"close unanswered", {{"M29", ""}}, nullptr, false,
       "Pct:0\nPct:34\nPct:67\n", "PE4\n", "M29 {name}\n", 3},
      {"print unanswered still finishes", {{"M32", ""}}, nullptr, true,
       "Pct:0\nPct:34\nPct:67\nPM5\n", "PE4\n", "M32 {name}\n", 3},
      // A failure no step reports (the 5th line's write throws) is reported
      // on stdout.
      {"unexpected failure", {}, nullptr, false, "Pct:0\nPE4\n", "", "G1 X0\n",
       1, 4},
      {"port does not open", {}, nullptr, false, "", "PE1\n", nullptr, 0, -1,
       "/dev/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t out_before = capture_.Out().size(), err_before = capture_.Err().size();
    command_replies_ = c.command_replies;
    on_file_line_ = c.file_line_reply;
    throw_after_lines_ = c.throw_after_lines;
    wire_ = nullptr;
    PrepareUpload(3);
    port_ = c.port;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(capture_.Out().substr(out_before), c.out);
    EXPECT_EQ(capture_.Err().substr(err_before), c.err);
    ExpectRunStateCleared();
    ASSERT_FALSE(opened_.empty());
    EXPECT_EQ(opened_.back(), c.port);
    if (c.last_written == nullptr) {
      EXPECT_EQ(wire_, nullptr) << "no port may have opened";
      continue;
    }
    ASSERT_NE(wire_, nullptr);
    EXPECT_EQ(wire_->written.back(),
              Substitute(c.last_written, "name", t_->Filename));
    EXPECT_EQ(FileLinesWritten().size(), c.file_lines_sent);
    EXPECT_TRUE(wire_->closed) << "no exit may leave the printer held";
  }
}

TEST_F(TransferRunTest, CancelClosesTheFileResetsAndIsRememberedByTheNextOpen) {
  PrepareUpload(3);
  on_file_line_ = [&](int i) {
    if (i == 1) t_->RequestCancel();
    return std::string("ok\n");
  };
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:34\nPM4\n");
  EXPECT_EQ(capture_.Err(), "");
  const std::string cancelled = t_->Filename;
  std::vector<std::string> tail(wire_->written.end() - 3, wire_->written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"G1 X1\n", "M29 " + cancelled + "\n",
                                            "G801\n"}));
  EXPECT_TRUE(wire_->closed);
  EXPECT_FALSE(t_->IsCanceled);
  EXPECT_EQ(t_->PreviousFileName, cancelled);
  ExpectRunStateCleared();

  // The next upload's open fails with a bare "ok": it closes the cancelled
  // upload's file by name.
  on_file_line_ = nullptr;
  command_replies_["M28"] = "ok\n";
  PrepareUpload(3);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Err(), "PE6\n");
  ASSERT_GE(wire_->written.size(), 5u);
  EXPECT_EQ(wire_->written[3], "M29 " + cancelled + "\n");
  EXPECT_NE(t_->Filename, cancelled);
  EXPECT_EQ(t_->PreviousFileName, cancelled);
}

TEST_F(TransferRunTest, WhereACancelLands) {
  const struct {
    const char* label;
    const char* cancel_at;  // command word, or "line<N>" for file line N
    bool result;
    const char* out;
    size_t file_lines_sent;
  } cases[] = {
      // The dialogue does not look at the flag: the first line goes first.
      {"during the SD card start", "M21", false, "Pct:0\nPM4\n", 1},
      // The last line's acknowledgement is still looked at.
      {"during the last line", "line2", false, "Pct:0\nPct:34\nPct:67\nPM4\n", 3},
      // After the last look it is too late for this run, and the cancel
      // must not stop the next one either.
      {"during the file close", "M29", true, "Pct:0\nPct:34\nPct:67\nPM5\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t before = capture_.Out().size();
    PrepareUpload(3);
    std::string at = c.cancel_at;
    on_command_ = [&](const std::string& word) {
      if (word == at) t_->RequestCancel();
    };
    on_file_line_ = [&](int i) {
      if (at == "line" + std::to_string(i)) t_->RequestCancel();
      return std::string("ok\n");
    };
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(capture_.Out().substr(before), c.out);
    EXPECT_EQ(FileLinesWritten().size(), c.file_lines_sent);
    EXPECT_FALSE(t_->IsCanceled);

    // The next upload runs to its end.
    on_command_ = nullptr;
    on_file_line_ = nullptr;
    before = capture_.Out().size();
    PrepareUpload(1);
    EXPECT_TRUE(Run());
    EXPECT_EQ(capture_.Out().substr(before), "Pct:0\nPM5\n");
  }
}

TEST_F(TransferRunTest, OneRunAtATimeAndCancelsOnlyForARunningOne) {
  t_->RequestCancel();
  EXPECT_FALSE(t_->IsCanceled) << "a cancel with no run must be dropped";

  PrepareUpload(3);
  SerialFileTransmitter::UploadClaim claim = t_->ClaimUpload();
  ASSERT_TRUE(claim.held());
  EXPECT_FALSE(t_->ClaimUpload().held());

  // Neither a second upload nor a run without this record's claim touches
  // the record or releases the claim held.
  EXPECT_FALSE(t_->Upload(path_, port_));
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_FALSE(t_->TransferFile(SerialFileTransmitter::UploadClaim(), path_, port_));
  SerialFileTransmitter other(capture_.Options());
  EXPECT_FALSE(t_->TransferFile(other.ClaimUpload(), path_, port_));
  EXPECT_EQ(t_->GCodeFilePath, "");
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(t_->ClaimUpload().held());

  t_->RequestCancel();
  EXPECT_TRUE(t_->IsCanceled);

  // The cancel reaches the cleaning; the run ends there, never opening.
  EXPECT_FALSE(t_->TransferFile(std::move(claim), path_, port_));
  EXPECT_EQ(capture_.Out(), "PM4\n");
  EXPECT_EQ(capture_.Err(), "PE1\n");
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(t_->IsCanceled);
  ExpectRunStateCleared();

  EXPECT_TRUE(t_->ClaimUpload().held()) << "the run's end releases the claim";
}

TEST_F(TransferRunTest, NothingToSendOpensNothing) {
  const struct {
    const char* content;
    bool pending_cancel;  // a 0-byte file has no line at which to see it
  } cases[] = {{"; only a comment\n\n   ;another\n", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = (dir_ / "nothing.gcode").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    size_t err_before = capture_.Err().size();
    SerialFileTransmitter::UploadClaim claim = t_->ClaimUpload();
    if (c.pending_cancel) t_->RequestCancel();
    EXPECT_FALSE(t_->TransferFile(std::move(claim), path, "/dev/fake"));
    EXPECT_EQ(capture_.Err().substr(err_before), "PE2\n");
    EXPECT_EQ(capture_.Out(), "");
    EXPECT_TRUE(opened_.empty());
    EXPECT_FALSE(t_->IsCanceled);
    ExpectRunStateCleared();
  }
}

TEST_F(TransferRunTest, AnOkAnywhereInTheReplyAcknowledges) {
  const struct {
    const char* reply;
    const char* err;  // "": acknowledged
  } cases[] = {
      {"ok\n", ""},           {"ok T:21.3 /0.0\n", ""},
      {"echo:ok\n", ""},      {"Look\n", ""},
      {"ok\r\n", ""},         {"OK\n", "PE10\n"},
      {"Ok\n", "PE10\n"},     {"\n", "PE10\n"},
      {"Resend: 2\n", "PE10\n"},
      {"echo:Unknown command: \"G1 X0\"\n", "PE10\n"},
      {"Error:Line Number is not Last Line Number+1, Last Line: 0\n", "PE10\n"},
      // What a printer says on its own is passed over: the read that follows
      // finds nothing more and fails.
      {"echo:busy: processing\n", "PE4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    size_t out_before = capture_.Out().size(), err_before = capture_.Err().size();
    on_file_line_ = [&](int) { return std::string(c.reply); };
    PrepareUpload(1);
    EXPECT_EQ(Run(), *c.err == '\0');
    EXPECT_EQ(capture_.Err().substr(err_before), c.err);
    EXPECT_EQ(capture_.Out().substr(out_before),
              *c.err == '\0' ? "Pct:0\nPM5\n" : "Pct:0\n");
    // A refused line is reported, the SD file closed, the printer reset.
    if (std::string(c.err) == "PE10\n") {
      std::vector<std::string> tail(wire_->written.end() - 2, wire_->written.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"M29 " + t_->Filename + "\n", "G801\n"}));
    }
    EXPECT_TRUE(wire_->closed);
  }
}

// Temperature auto-reports, busy and wait lines come whenever the printer
// likes, also between a line and its "ok".
TEST_F(TransferRunTest, WhatThePrinterSaysOnItsOwnIsPassedOverWhileStreaming) {
  const std::string said[] = {
      "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n",
      " T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n",
      "echo:busy: processing\n", "wait\n"};
  for (bool numbered : {false, true}) {
    SCOPED_TRACE(numbered ? "numbered" : "plain");
    size_t out_before = capture_.Out().size();
    auto reply = [&](int i) { return said[i % 4] + said[(i + 1) % 4] + "ok\n"; };
    if (numbered) {
      AskForLineNumbers(reply);
    } else {
      on_file_line_ = reply;
    }
    PrepareUpload(8);
    EXPECT_TRUE(Run());
    EXPECT_EQ(capture_.Out().substr(out_before),
              "Pct:0\nPct:13\nPct:25\nPct:38\nPct:50\nPct:63\nPct:75\nPct:88\nPM5\n");
    EXPECT_EQ(FileLinesWritten().size(), numbered ? 1u : 8u);
  }
  EXPECT_EQ(capture_.Err(), "");
}

// A printer that talks for ever without deciding: the exchange's limit
// ends the wait like a silent printer, at every step that waits.
TEST_F(TransferRunTest, WaitsThatNeverDecideEndAtTheExchangeLimit) {
  MakeTalkativeTransmitter(std::chrono::milliseconds(100));
  const struct {
    const char* word;
    size_t file_lines_sent;
  } cases[] = {{"G802", 0}, {"M21", 0}, {"M28", 0}, {"M29", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    size_t err_before = capture_.Err().size();
    command_replies_ = {{c.word, ""}};
    PrepareUpload(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "PE4\n");
    EXPECT_EQ(wire_->written.back().substr(0, 3), std::string(c.word).substr(0, 3));
    EXPECT_EQ(FileLinesWritten().size(), c.file_lines_sent);
    EXPECT_TRUE(wire_->closed);
    ExpectRunStateCleared();
  }
}

TEST_F(TransferRunTest, ARefusalThatNeverEndsEndsAtTheExchangeLimit) {
  MakeTalkativeTransmitter(std::chrono::milliseconds(100));
  AskForLineNumbers([](int) {
    return std::string("Error:checksum mismatch, Last Line: 0\n");  // no "ok"
  });
  PrepareUpload(3);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Err(), "PE4\n");
  EXPECT_EQ(capture_.Out(), "Pct:0\n");
  EXPECT_TRUE(wire_->closed);
  ExpectRunStateCleared();
}

// The clean-up after a refused line or a cancel is bounded by its own short
// limit in all, whatever the printer says: with the exchange limit at an
// hour, a wait bounded by it would never end here.
TEST_F(TransferRunTest, CleanUpEndsAtItsLimitWhenThePrinterNeverDecides) {
  cleanup_limit_ = std::chrono::milliseconds(200);
  MakeTalkativeTransmitter(std::chrono::hours(1));
  const struct {
    const char* label;
    const char* silent_word;  // answered by chatter only
    std::function<std::string(int)> file_line_reply;
    const char* cancel_at;    // command word; null: no cancel
    const char* out;
    const char* err;
    const char* last_written;  // "{name}" is the Filename
  } cases[] = {
      {"close after a refused line", "M29",
       [](int) { return std::string("Error:Line rejected\nok\n"); }, nullptr,
       "Pct:0\n", "PE10\nPE4\n", "G801\n"},
      {"reset after a refused line", "G801",
       [](int) { return std::string("Error:Line rejected\nok\n"); }, nullptr,
       "Pct:0\n", "PE10\nPE4\n", "G801\n"},
      {"reset after a cancel in the firmware check", "G802", nullptr, "G802",
       "PM4\n", "PE4\n", "G801\n"},
      {"close after a cancel in the SD open", "M28", nullptr, "M28", "PM4\n",
       "PE4\n", "G801\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t out_before = capture_.Out().size(), err_before = capture_.Err().size();
    command_replies_ = {{c.silent_word, ""}};
    if (std::string(c.silent_word) == "G801") command_replies_["G802"] = "ok\n";
    if (c.cancel_at != nullptr) command_replies_["G801"] = "";
    if (std::string(c.silent_word) == "M28") command_replies_["M29"] = "";
    on_file_line_ = c.file_line_reply;
    on_command_ = [&](const std::string& word) {
      if (c.cancel_at != nullptr && word == c.cancel_at) t_->RequestCancel();
    };
    PrepareUpload(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Out().substr(out_before), c.out);
    EXPECT_EQ(capture_.Err().substr(err_before), c.err);
    EXPECT_EQ(wire_->written.back(), Substitute(c.last_written, "name", t_->Filename));
    EXPECT_TRUE(wire_->closed);
    EXPECT_FALSE(t_->IsCanceled);
    ExpectRunStateCleared();
  }
  on_command_ = nullptr;
}

// A refusal whose "ok" is lost, from a printer that then only says it is
// busy: the cancel is heard while the refusal is read, and the clean-up's
// every wait ends at its share of the clean-up's limit, not the exchange's
// hour; the close and the reset still go out behind the unsettled refusal.
TEST_F(TransferRunTest, CancelDuringARefusalThatNeverEndsFreesThePortAtTheCleanUpLimit) {
  cleanup_limit_ = std::chrono::milliseconds(200);
  MakeTalkativeTransmitter(std::chrono::hours(1));
  AskForLineNumbers([this](int index) -> std::string {
    if (index < 2) return "ok\n";
    t_->RequestCancel();
    return "Error:checksum mismatch, Last Line: 1\nResend: 2\n";
  });
  auto answers = on_file_line_;
  on_file_line_ = [&](int index) { return index < 0 ? std::string() : answers(index); };
  PrepareUpload(3);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:34\nPM4\n");
  EXPECT_EQ(capture_.Err(), "PE4\n");
  ASSERT_GE(wire_->written.size(), 3u);
  EXPECT_EQ(wire_->written[wire_->written.size() - 3], "M105\n");
  EXPECT_EQ(wire_->written[wire_->written.size() - 2], "M29 " + t_->Filename + "\n");
  EXPECT_EQ(wire_->written.back(), "G801\n");
  EXPECT_TRUE(wire_->closed);
  EXPECT_FALSE(t_->IsCanceled);
}

TEST_F(TransferRunTest, CancelEndsAWaitOfTheOpeningSteps) {
  MakeTalkativeTransmitter(exchange_limit_);
  const struct {
    const char* word;
    bool file_requested;  // the cleanup then closes the SD file
  } cases[] = {{"G802", false}, {"M21", false}, {"M28", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    size_t out_before = capture_.Out().size();
    const std::string previous = t_->PreviousFileName;
    command_replies_ = {{c.word, ""}};
    on_command_ = [&](const std::string& word) {
      if (word == c.word) t_->RequestCancel();
    };
    PrepareUpload(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Out().substr(out_before), "PM4\n");
    std::vector<std::string> expected_tail = {"G801\n"};
    if (c.file_requested) expected_tail.insert(expected_tail.begin(), "M29 " + t_->Filename + "\n");
    std::vector<std::string> tail(wire_->written.end() - expected_tail.size(),
                                  wire_->written.end());
    EXPECT_EQ(tail, expected_tail);
    EXPECT_TRUE(FileLinesWritten().empty());
    EXPECT_TRUE(wire_->closed);
    EXPECT_FALSE(t_->IsCanceled);
    EXPECT_EQ(t_->PreviousFileName, c.file_requested ? t_->Filename : previous);
    ExpectRunStateCleared();
  }
  EXPECT_EQ(capture_.Err(), "");
}

// Stock firmware while it saves: it refuses plain lines and asks for line
// numbers, counting on from its last line.
// What the printer said of an upload cut off reaches the next open after
// its discard, when a bridge kept it; none of it may answer the check.
TEST_F(TransferRunTest, AnswersKeptFromAnUploadCutOffAnswerNothing) {
  left_over_ =
      "ok\nok\nok\nok\nok\nok\n"
      "Error:Line Number is not Last Line Number+1, Last Line: 1615\n"
      "Resend: 1616\nok\n";
  PrepareUpload(3);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:34\nPct:67\nPM5\n");
  EXPECT_EQ(capture_.Err(), "");
  const std::string& name = t_->Filename;
  EXPECT_EQ(wire_->written,
            (std::vector<std::string>{"G802\n", "M21\n", "M28 " + name + "\n",
                                      "G1 X0\n", "G1 X1\n", "G1 X2\n",
                                      "M29 " + name + "\n", "M32 " + name + "\n"}));
}

TEST_F(TransferRunTest, NumbersLinesWhenThePrinterAsksAndResendsWhatItAsks) {
  std::vector<std::string> numbered_seen;
  long last = 5;  // the firmware's count from an earlier exchange
  on_file_line_ = [&](int) -> std::string {
    const std::string& line = wire_->written.back();
    const std::string count = "Last Line: " + std::to_string(last) +
                              "\nResend: " + std::to_string(last + 1) + "\nok\n";
    if (!line.starts_with("N")) return "Error:No Checksum with line number, " + count;
    numbered_seen.push_back(line);
    // The second numbered line arrives damaged once.
    if (numbered_seen.size() == 2) return "Error:checksum mismatch, " + count;
    last = std::stol(line.substr(1));
    return "ok\n";
  };
  PrepareUpload(3);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:34\nPct:67\nPM5\n");
  EXPECT_EQ(capture_.Err(), "");
  const std::string& name = t_->Filename;
  std::vector<std::string> expected = {
      "G802\n", "M21\n", "M28 " + name + "\n", "G1 X0\n",
      Numbered(6, "G1 X0"), Numbered(7, "G1 X1"), Numbered(7, "G1 X1"),
      Numbered(8, "G1 X2"),
      // Only the firmware's own count says the file is whole.
      "M105\n", "M29 " + name + "\n", "M32 " + name + "\n"};
  EXPECT_EQ(wire_->written, expected);

  // The next upload starts plain again.
  on_file_line_ = nullptr;
  PrepareUpload(1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(FileLinesWritten().back(), "G1 X0\n");
}

// A firmware not told apart that asks for line numbers gets the file
// numbered from after its count, escaped where needed, only when numbered
// lines store it exactly under those numbers; else "PE2", no numbered line
// sent, and the file it opened closed.
TEST_F(TransferRunTest, NumbersAFileOnlyWhereTheNumberedLinesCarryIt) {
  const struct {
    const char* label;
    std::string content;
    long last;  // the firmware's count
    std::vector<std::string> numbered;  // the numbered lines sent; none: refused
  } cases[] = {
      {"escaped", "G1 X0\nM117 a\\b\n", 5,
       // The sum of "N7 M117 a\b", as the firmware keeps it.
       {Numbered(6, "G1 X0"), "N7 M117 a\\\\b*92\n"}},
      {"a star inside", "G1 X0\nM117 a*b\nG1 X2\n", 5, {}},
      {"filling the buffer under the count", LineFilling(6, 95) + "\n", 5,
       {Numbered(6, LineFilling(6, 95))}},
      {"over the buffer under a longer count", LineFilling(6, 95) + "\n", 99999, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t err_before = capture_.Err().size();
    long last = c.last;
    std::vector<std::string> numbered_seen;
    on_file_line_ = [&](int) -> std::string {
      const std::string& line = wire_->written.back();
      const std::string count = "Last Line: " + std::to_string(last) + "\nResend: " +
                                std::to_string(last + 1) + "\nok\n";
      if (!line.starts_with("N")) return "Error:No Checksum with line number, " + count;
      numbered_seen.push_back(line);
      last = std::stol(line.substr(1));
      return "ok\n";
    };
    path_ = (dir_ / "part.gcode").string();
    std::ofstream(path_, std::ios::binary) << c.content;
    port_ = "/dev/fake";
    EXPECT_EQ(Run(), !c.numbered.empty());
    EXPECT_EQ(numbered_seen, c.numbered);
    if (c.numbered.empty()) {
      EXPECT_EQ(capture_.Err().substr(err_before), "PE2\n");
      const std::string first_line = c.content.substr(0, c.content.find('\n') + 1);
      EXPECT_EQ(wire_->written,
                (std::vector<std::string>{"G802\n", "M21\n", "M28 " + t_->Filename + "\n",
                                          first_line, "M29 " + t_->Filename + "\n",
                                          "G801\n"}));
      EXPECT_TRUE(wire_->closed);
      ExpectRunStateCleared();
    } else {
      EXPECT_EQ(capture_.Err().substr(err_before), "");
    }
  }
}

TEST_F(TransferRunTest, ARefusedLineIsReportedAndTheFileClosed) {
  const struct {
    const char* label;
    const char* numbered_reply;  // the answer to every numbered line
    size_t sends_of_first_line;
  } cases[] = {
      // The eleventh request for the same line is one too many.
      {"resend limit", "Error:checksum mismatch, Last Line: 0\nResend: 1\nok\n", 11},
      {"refused without a resend", "Error:Line rejected\nok\n", 2},
      // A count that does not read whole is asked again; the firmware's own
      // count then keeps refusing the line.
      {"a resend of a line never sent", "Error:checksum mismatch, Last Line: 0\nResend: 9\nok\n", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t err_before = capture_.Err().size();
    size_t out_before = capture_.Out().size();
    AskForLineNumbers([&](int) { return std::string(c.numbered_reply); });
    PrepareUpload(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "PE10\n");
    EXPECT_EQ(capture_.Out().substr(out_before), "Pct:0\n");
    EXPECT_EQ(file_line_, static_cast<int>(c.sends_of_first_line));
    std::vector<std::string> tail(wire_->written.end() - 2, wire_->written.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"M29 " + t_->Filename + "\n", "G801\n"}));
    EXPECT_TRUE(wire_->closed);
    ExpectRunStateCleared();
  }
}

TEST_F(TransferRunTest, CancelInNumberedModeClosesTheFilePlainly) {
  AskForLineNumbers([&](int i) {
    if (i == 2) t_->RequestCancel();
    return std::string("ok\n");
  });
  PrepareUpload(3);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:34\nPM4\n");
  std::vector<std::string> tail(wire_->written.end() - 4, wire_->written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{Numbered(1, "G1 X0"), Numbered(2, "G1 X1"),
                                            "M29 " + t_->Filename + "\n", "G801\n"}));
  EXPECT_EQ(t_->PreviousFileName, t_->Filename);
}

// ---- A close of the SD file that goes unanswered ---------------------------

// The unanswered "M29" still gets the reset behind it (the printer may only
// have been slow), and "PE4" is reported once.
TEST_F(TransferRunTest, AnUnansweredCloseIsStillFollowedByTheReset) {
  const struct {
    const char* name;
    std::function<std::string(int index)> file_line_reply;
    const char* out;
    const char* err;
  } cases[] = {
      {"refused line", [](int) { return std::string("OK\n"); }, "Pct:0\n",
       "PE10\nPE4\n"},
      {"cancel",
       [this](int index) {
         if (index == 1) t_->RequestCancel();
         return std::string("ok\n");
       },
       "Pct:0\nPct:34\nPM4\n", "PE4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t out_before = capture_.Out().size();
    const size_t err_before = capture_.Err().size();
    command_replies_ = {{"M29", ""}};  // silent: the read fails at once
    on_file_line_ = c.file_line_reply;
    PrepareUpload(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Out().substr(out_before), c.out);
    EXPECT_EQ(capture_.Err().substr(err_before), c.err);
    ASSERT_GE(wire_->written.size(), 2u);
    EXPECT_EQ(wire_->written[wire_->written.size() - 2], "M29 " + t_->Filename + "\n");
    EXPECT_EQ(wire_->written.back(), "G801\n");
    EXPECT_TRUE(wire_->closed);
    EXPECT_FALSE(t_->IsCanceled);
    ExpectRunStateCleared();
  }
}


// ---- Numbered lines in flight ----------------------------------------------

// A printer that keeps count as stock firmware does while it saves: plain
// file lines are refused with a request for numbers; a numbered line is
// taken only when it is the next one; a damaged one (by `damaged_`, given
// its number and how often it came before) and every one that does not follow its
// last line get "Error:", "Resend: <last+1>" and "ok".
class WindowTest : public TransferRunTest {
 protected:
  WindowTest() {
    window_bytes_ = 127;
    MakeTransmitter();
    on_file_line_ = [this](int) { return Answer(wire_->written.back()); };
  }

  std::string Answer(const std::string& line) {
    const std::string resend =
        "Resend: " + std::to_string(last_ + 1) + "\nok\n";
    const std::string last = ", Last Line: " + std::to_string(last_) + "\n";
    if (!line.starts_with("N")) return "Error:No Checksum with line number" + last + resend;
    // Lines written since the printer's last answer was read.
    if (wire_->read_silences.size() == reads_seen_) {
      most_ahead_ = std::max(most_ahead_, ++ahead_);
    } else {
      reads_seen_ = wire_->read_silences.size();
      ahead_ = 1;
    }
    // Lines that came in with the refused one are dropped with the
    // receive buffer, unanswered, where the firmware empties it.
    if (drops_on_error_ && error_reads_ == wire_->read_silences.size()) return "";
    const long number = std::stol(line.substr(1));
    if (damaged_(number, received_[number]++)) {
      error_reads_ = wire_->read_silences.size();
      return "Error:checksum mismatch" + last + resend;
    }
    if (number != last_ + 1) {
      error_reads_ = wire_->read_silences.size();
      return "Error:Line Number is not Last Line Number+1" + last + resend;
    }
    ++last_;
    card_.push_back(line.substr(line.find(' ') + 1, line.find('*') - line.find(' ') - 1));
    std::string oks = "ok\n";
    for (int i = 0; i < extra_oks_[number]; ++i) oks += "ok\n";
    if (reports_) oks += "T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n";
    if (!queue_oks_) return oks;
    // The line waits in the command queue: its "ok" comes at the host's
    // next read, behind any refusal written meanwhile.
    wire_->held += oks;
    return "";
  }

  // Stock firmware: the check's answer tells it apart, and its dialogue
  // commands are counted and checked as file lines are; "M110" sets the
  // count under any number.
  void BeStock() {
    command_replies_["G802"] = "echo:Unknown command: \"G802\"\nok\n";
    on_numbered_command_ = [this](const std::string& line) -> std::string {
      const long number = std::stol(line.substr(1));
      const std::string count = ", Last Line: " + std::to_string(last_) +
                                "\nResend: " + std::to_string(last_ + 1) + "\nok\n";
      if (damaged_(number, received_[number]++)) return "Error:checksum mismatch" + count;
      if (line.find("M110") != std::string::npos) {
        last_ = number;
        return "";
      }
      if (number != last_ + 1) return "Error:Line Number is not Last Line Number+1" + count;
      last_ = number;
      return "";
    };
  }

  // The board as it is before a case's upload: nothing taken or stored.
  void NewBoard() {
    last_ = 0;
    error_reads_ = SIZE_MAX;
    received_.clear();
    card_.clear();
  }

  // What the card must hold after a whole upload of `lines` lines.
  static std::vector<std::string> FileOf(int lines) {
    std::vector<std::string> file;
    for (int i = 0; i < lines; ++i) file.push_back("G1 X" + std::to_string(i));
    return file;
  }

  std::function<bool(long number, int before)> damaged_ = [](long, int) {
    return false;
  };
  std::map<long, int> extra_oks_;  // "ok"s nobody is owed, after a line's own
  bool reports_ = false;           // a temperature report after every answer
  long last_ = 0;
  std::map<long, int> received_;
  bool drops_on_error_ = false;
  // Stock firmware: a line is checked when read, but its "ok" comes when it
  // leaves the command queue, after the refusals of lines read later.
  bool queue_oks_ = false;
  size_t error_reads_ = SIZE_MAX;  // reads done when the last error was sent
  std::vector<std::string> card_;
  size_t reads_seen_ = 0;
  int ahead_ = 0;
  int most_ahead_ = 0;  // numbered lines written with no answer read between
};

long NumberedWrites(const std::vector<std::string>& written, long number = -1) {
  const std::string prefix = "N" + std::to_string(number) + " ";
  return std::count_if(written.begin(), written.end(), [&](const std::string& l) {
    return number < 0 ? l.starts_with("N") : l.starts_with(prefix);
  });
}

TEST_F(WindowTest, ResendsPairEveryOkWithOneLineAndWriteEachLineOnce) {
  const struct {
    const char* label;
    std::function<bool(long, int)> damaged;
    long line;             // whose resends are counted
    long resends_answered;
  } cases[] = {
      {"clean link", [](long, int) { return false; }, 1, 0},
      {"first numbered line", [](long n, int b) { return n == 1 && b == 0; }, 1, 1},
      {"a line mid-file", [](long n, int b) { return n == 41 && b == 0; }, 41, 1},
      {"the last line", [](long n, int b) { return n == 100 && b == 0; }, 100, 1},
      {"the resent line damaged again",
       [](long n, int b) { return n == 41 && b < 2; }, 41, 2},
      {"one in seven", [](long n, int b) { return n % 7 == 3 && b == 0; }, 3, 1},
  };
  std::string plain_out;
  {
    on_file_line_ = nullptr;
    PrepareUpload(100);
    ASSERT_TRUE(Run());
    plain_out = capture_.Out();
  }
  for (bool queued : {false, true}) {
  queue_oks_ = queued;
  for (bool drops : {false, true}) {
  drops_on_error_ = drops;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SCOPED_TRACE(drops ? "lines in flight dropped" : "lines in flight refused");
    SCOPED_TRACE(queued ? "oks from the command queue" : "oks at once");
    size_t out_before = capture_.Out().size();
    damaged_ = c.damaged;
    NewBoard();
    most_ahead_ = 0;
    on_file_line_ = [this](int) { return Answer(wire_->written.back()); };
    PrepareUpload(100);
    ASSERT_TRUE(Run());
    EXPECT_EQ(capture_.Out().substr(out_before), plain_out);
    EXPECT_EQ(capture_.Err(), "");
    EXPECT_EQ(card_, FileOf(100));
    EXPECT_GT(most_ahead_, 1) << "numbered lines must go ahead of their ok";
    // The lines in flight behind a damaged one ask for it too: answered by
    // going back once.
    EXPECT_EQ(NumberedWrites(wire_->written, c.line), 1 + c.resends_answered);
  }
  }
  }
}

TEST_F(WindowTest, ALineRefusedTenTimesEndsTheRunOnceItsFileIsClosed) {
  damaged_ = [](long n, int) { return n == 5; };  // the 5th line never lands
  PrepareUpload(40);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Err(), "PE10\n");
  EXPECT_EQ(NumberedWrites(wire_->written, 5), 11)
      << "once, then ten resends; the repeats from lines in flight are not resends";
  EXPECT_EQ(card_, FileOf(4));
  std::vector<std::string> tail(wire_->written.end() - 2, wire_->written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"M29 " + t_->Filename + "\n", "G801\n"}));
  EXPECT_TRUE(wire_->closed);
}

TEST_F(WindowTest, CancelReadsTheAnswersInFlightThenClosesTheFile) {
  on_file_line_ = [this](int) {
    std::string answer = Answer(wire_->written.back());
    if (last_ == 3) t_->RequestCancel();  // before the 3rd line's ok is read
    return answer;
  };
  PrepareUpload(50);
  EXPECT_FALSE(Run());
  // The cancel is seen at the first answer read: what stop-and-wait would
  // have reported up to there, then "PM4".
  EXPECT_EQ(capture_.Out(), "Pct:0\nPM4\n");
  EXPECT_EQ(capture_.Err(), "");
  std::vector<std::string> tail(wire_->written.end() - 2, wire_->written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"M29 " + t_->Filename + "\n", "G801\n"}));
  // Nothing was sent after the cancel was seen, and every line in flight
  // was answered before the close.
  const std::vector<std::string> file = FileOf(50);
  ASSERT_GT(card_.size(), 2u);
  EXPECT_EQ(NumberedWrites(wire_->written), static_cast<long>(card_.size()));
  EXPECT_EQ(card_, std::vector<std::string>(file.begin(), file.begin() + card_.size()));
  EXPECT_TRUE(wire_->closed);
  EXPECT_EQ(t_->PreviousFileName, t_->Filename);
}

TEST_F(WindowTest, StockFirmwareIsNumberedFromTheCheckOn) {
  BeStock();
  damaged_ = [](long n, int before) { return n == 2 && before == 0; };  // "M21" once
  PrepareUpload(2);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Out(), "Pct:0\nPct:50\nPM5\n");
  EXPECT_EQ(capture_.Err(), "");
  const std::string& name = t_->Filename;
  const std::vector<std::string> expected = {
      "G802\n", Numbered(0, "M110 N0"), Numbered(1, "M27"), Numbered(2, "M21"),
      Numbered(2, "M21"), Numbered(3, "M28 " + name), Numbered(4, "G1 X0"),
      Numbered(5, "G1 X1"), "M105\n", Numbered(6, "M29 " + name),
      Numbered(7, "M32 " + name)};
  EXPECT_EQ(wire_->written, expected);
  EXPECT_EQ(card_, FileOf(2));
  EXPECT_TRUE(t_->IsKnownStockPort("/dev/fake"));
}

// An upload right after a Z update: the "ok" of its homing, still under
// way at the open, comes before stock firmware's answer to the check, which
// still tells it apart, so the print question is asked.
TEST_F(WindowTest, AMoveOkBeforeTheChecksAnswerStillTellsStockFirmwareApart) {
  BeStock();
  command_replies_["G802"] = "ok\nok\necho:Unknown command: \"G802\"\nok\n";
  PrepareUpload(2);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_EQ(card_, FileOf(2));
  ASSERT_GE(wire_->written.size(), 3u);
  EXPECT_EQ(wire_->written[2], Numbered(1, "M27"));
  EXPECT_TRUE(t_->IsKnownStockPort("/dev/fake"));
}

// The close's "ok" is no answer to the print's start: a start refused on
// the wire is sent again, and the run ends once its own answer came.
TEST_F(WindowTest, APrintStartRefusedOnTheWireIsSentAgain) {
  BeStock();
  command_replies_["M29"] = "Done saving file.\nok\n";
  damaged_ = [](long n, int before) { return n == 7 && before == 0; };  // "M32" once
  PrepareUpload(2);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_TRUE(capture_.Out().ends_with("PM5\n"));
  const std::string start = Numbered(7, "M32 " + t_->Filename);
  EXPECT_EQ(std::count(wire_->written.begin(), wire_->written.end(), start), 2);
  EXPECT_EQ(wire_->written.back(), start);
}

// The print start's "ok" one byte off after its announcement (the firmware
// peer's "o\xeb"): the print runs, so "PM5" comes at once, without asking the
// count of a board that is printing.
TEST_F(WindowTest, APrintStartsOkOneByteOffAfterItsAnnouncementEndsTheUpload) {
  BeStock();
  command_replies_["M29"] = "Done saving file.\nok\n";
  on_command_ = [this](const std::string& word) {
    const std::string& name = t_->Filename;
    if (word == "M32") {
      command_replies_["M32"] = "echo:Now fresh file: " + name + "\nFile opened: " + name +
                                " Size: 9\nFile selected\no\xeb\n";
    }
  };
  PrepareUpload(2);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_TRUE(capture_.Out().ends_with("PM5\n"));
  EXPECT_EQ(wire_->written.back(), Numbered(7, "M32 " + t_->Filename));
}

// A printer that answers the print question with nothing but busy lines,
// or whose state came damaged, may be printing: the upload ends with "PE6"
// within seconds, not at the exchange's limit, and nothing more is sent.
TEST_F(WindowTest, APrintQuestionWithoutAStateEndsInPE6WithinSeconds) {
  exchange_limit_ = std::chrono::milliseconds(20000);
  MakeTalkativeTransmitter(exchange_limit_);
  for (const char* answer : {"", "Not SD prhnting\nok\n"}) {
    SCOPED_TRACE(answer);
    BeStock();
    command_replies_["M27"] = answer;
    const size_t err_before = capture_.Err().size();
    PrepareUpload(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(capture_.Err().substr(err_before), "PE6\n");
    EXPECT_EQ(wire_->written.back(), Numbered(1, "M27"));
    EXPECT_TRUE(wire_->closed);
  }
}

// "SD card ok" damaged on the way back: the card may have failed or not, so
// "M21" goes again under its own number, the count set back first.
TEST_F(WindowTest, AnM21AnswerLostToNoiseIsAskedAgain) {
  BeStock();
  command_replies_["M21"] = "echo:SD cxrd ok\nok\n";
  on_command_ = [&](const std::string& word) {
    if (word == "M110" && !wire_->written.empty() &&
        wire_->written.back() == Numbered(1, "M110 N1")) {
      command_replies_.erase("M21");
    }
  };
  PrepareUpload(2);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_TRUE(capture_.Out().ends_with("PM5\n"));
  const std::vector<std::string> head(wire_->written.begin(), wire_->written.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"G802\n", Numbered(0, "M110 N0"), Numbered(1, "M27"),
                                            Numbered(2, "M21"), Numbered(1, "M110 N1"),
                                            Numbered(2, "M21"),
                                            Numbered(3, "M28 " + t_->Filename)}));
  EXPECT_EQ(card_, FileOf(2));
}

// Every line behind a refused one is refused in turn: their refusals settle
// the books. A question sent at once would land behind those lines, for the
// first refusal to drop it with the board's buffer; none is asked. Over a
// bridge those refusals come later than an "ok" would (the board reads the
// line behind only once its refusal is out), and a question asked before
// them only costs one more refusal. One needed, when the board dropped the
// line behind, goes out once.
TEST_F(WindowTest, LinesRefusedBehindARefusedOneNeedNoQuestion) {
  using std::chrono::milliseconds;
  const struct {
    const char* label;
    int behind_extra_ms;  // more for the refusal of a line behind
    bool behind_dropped;
    long questions;       // between the damaged line and its rewrite
  } cases[] = {
      {"the line behind refused as soon as an ok would come", 0, false, 0},
      {"the line behind refused late", 6, false, 0},
      {"the line behind dropped", 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    latency_ = milliseconds(10);
    MakeTransmitter();
    BeStock();
    damaged_ = [](long n, int before) { return n == 44 && before == 0; };
    NewBoard();
    // The damaged line's refusal comes a little after the "ok"s of the
    // lines before it, so lines go out behind it before it is read.
    std::chrono::steady_clock::time_point refusal_read{};
    on_file_line_ = [this, &c, &refusal_read](int) -> std::string {
      const auto now = std::chrono::steady_clock::now();
      if (c.behind_dropped && now < refusal_read) return "";
      std::string answer = Answer(wire_->written.back());
      if (answer.starts_with("Error:checksum")) {
        wire_->extra_wait = milliseconds(4);
        refusal_read = now + latency_ + wire_->extra_wait;
      } else if (answer.starts_with("Error:Line Number")) {
        wire_->extra_wait = milliseconds(c.behind_extra_ms);
      }
      return answer;
    };
    const size_t err_before = capture_.Err().size();
    PrepareUpload(100);
    ASSERT_TRUE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "");
    EXPECT_EQ(card_, FileOf(100));
    const std::vector<std::string>& w = wire_->written;
    const auto first = std::find(w.begin(), w.end(), Numbered(44, "G1 X40"));
    ASSERT_NE(first, w.end());
    const auto again = std::find(first + 1, w.end(), Numbered(44, "G1 X40"));
    ASSERT_NE(again, w.end());
    EXPECT_GT(again - first, 1) << "no line went out behind the damaged one";
    EXPECT_EQ(std::count(first, again, "M105\n"), c.questions);
  }
}

// An "ok" and the refusal of the line after it that come in one piece are
// read together: a line written between them would reach a board that has
// just emptied its buffer, and be refused too.
TEST_F(WindowTest, AnOkThatCameWithARefusalLetsNoLineOut) {
  for (int latency_ms : {0, 10}) {
    SCOPED_TRACE(testing::Message() << latency_ms << " ms");
    latency_ = std::chrono::milliseconds(latency_ms);
    MakeTransmitter();
    BeStock();
    damaged_ = [](long n, int before) { return n == 44 && before == 0; };
    NewBoard();
    int refusals = 0;
    on_file_line_ = [this, &refusals](int) {
      std::string answer = Answer(wire_->written.back());
      refusals += answer.starts_with("Error:Line Number");
      return answer;
    };
    PrepareUpload(100);
    ASSERT_TRUE(Run());
    EXPECT_EQ(card_, FileOf(100));
    EXPECT_EQ(refusals, 0) << "a line written behind the damaged one was refused too";
  }
}

// Answers damaged on the way back, never the lines: an "ok" one bit or one
// byte off ("6k", from the firmware peer) still frees its line's room, so no
// question is needed until the end (it held the room until one, and the run
// crawled on a window one line short).
TEST_F(WindowTest, AnOkOneBitOffStillFreesItsRoom) {
  for (const char* damaged : {"oj\n", "6k\n"}) {
    SCOPED_TRACE(damaged);
    MakeTransmitter();
    BeStock();
    NewBoard();
    on_file_line_ = [this, damaged](int index) {
      const std::string answer = Answer(wire_->written.back());
      return index % 10 == 5 && answer == "ok\n" ? std::string(damaged) : answer;
    };
    const size_t err_before = capture_.Err().size();
    PrepareUpload(100);
    ASSERT_TRUE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "");
    EXPECT_EQ(card_, FileOf(100));
    EXPECT_EQ(std::count(wire_->written.begin(), wire_->written.end(), "M105\n"), 1);
  }
}

// The line feed of one "ok" damaged, joining it to the next: read as one,
// the second held its line's room to the end, and the window went on a line
// short.
TEST_F(WindowTest, TwoOksJoinedFreeTwoLinesRoom) {
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "two oks joined at line 20" : "clean");
    MakeTransmitter();
    BeStock();
    NewBoard();
    // The most lines written late in the file with no answer read between.
    size_t reads_at_write = SIZE_MAX;
    int run = 0;
    int most_late = 0;
    on_file_line_ = [&](int index) {
      if (index >= 100) {
        const size_t reads = wire_->read_silences.size();
        run = reads == reads_at_write ? run + 1 : 1;
        reads_at_write = reads;
        most_late = std::max(most_late, run);
      }
      const std::string answer = Answer(wire_->written.back());
      return joined && index == 20 && answer == "ok\n" ? std::string("ok\x0b") : answer;
    };
    PrepareUpload(200);
    ASSERT_TRUE(Run());
    EXPECT_EQ(card_, FileOf(200));
    // Lines of "G1 X1xx" go seven at a time into 127 bytes.
    EXPECT_EQ(most_late, 7);
  }
}

// A step's own answer lost on the way back, whole: the firmware's count,
// asked once the answer is overdue, shows the command taken, and the run
// goes on long before the silence limit would have ended it with "PE4".
TEST_F(WindowTest, ADialogueAnswerLostIsAskedForNotWaitedOut) {
  silence_limit_ = std::chrono::milliseconds(10000);
  MakeTransmitter();
  for (const std::string word : {"M110", "M27", "M21", "M28", "M29", "M32"}) {
    SCOPED_TRACE(word);
    BeStock();
    card_.clear();
    int copies = 0;
    on_command_ = [&](const std::string& w) {
      if (w != word) return;
      if (copies++ == 0) command_replies_[w] = "";
      else command_replies_.erase(w);
    };
    const size_t out_before = capture_.Out().size();
    PrepareUpload(2);
    ASSERT_TRUE(Run());
    EXPECT_EQ(capture_.Err(), "");
    EXPECT_TRUE(capture_.Out().substr(out_before).ends_with("PM5\n"));
    EXPECT_EQ(card_, FileOf(2));
    // Asked out of turn: numbered past the line in flight, never run.
    EXPECT_TRUE(std::any_of(wire_->written.begin(), wire_->written.end(),
                            [](const std::string& l) {
                              return l.starts_with("N") && l.find(" M105*") != std::string::npos;
                            }));
  }
}

// "M28"'s refusal damaged on the way back reads like its announcement: the
// file's lines go only once the firmware shows it saves, or stock firmware
// would carry them out as commands.
TEST_F(WindowTest, FileLinesGoOnlyOnceTheFirmwareShowsItSaves) {
  BeStock();
  command_replies_["M28"] = "opem failed, File: x.\nok\n";
  const auto saving_answer = on_file_line_;
  on_file_line_ = [&](int index) -> std::string {
    if (index == -1) return "ok T:20.0 /0.0 B:20.0 /0.0\n";  // carried out: not saving
    return saving_answer(index);
  };
  PrepareUpload(2);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Err(), "PE6\n");
  for (const std::string& line : wire_->written) {
    EXPECT_EQ(line.find("G1 X"), std::string::npos) << line;
  }
  EXPECT_TRUE(card_.empty());
}

// The print question's state lost to noise, its "ok" whole: asked again,
// the count reset first, so that the file keeps its numbers.
TEST_F(WindowTest, APrintQuestionWhoseStateWasLostIsAskedAgain) {
  BeStock();
  command_replies_["M27"] = "Not SD prhnting\nok\n";
  on_command_ = [&](const std::string& word) {
    if (word == "M110" && !wire_->written.empty() &&
        wire_->written.back() == Numbered(0, "M110 N0") &&
        std::count(wire_->written.begin(), wire_->written.end(), Numbered(1, "M27")) == 1) {
      command_replies_.erase("M27");
    }
  };
  PrepareUpload(2);
  ASSERT_TRUE(Run());
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_TRUE(capture_.Out().ends_with("PM5\n"));
  const std::vector<std::string> head(wire_->written.begin(), wire_->written.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"G802\n", Numbered(0, "M110 N0"), Numbered(1, "M27"),
                                            Numbered(0, "M110 N0"), Numbered(1, "M27"),
                                            Numbered(2, "M21")}));
  EXPECT_EQ(card_, FileOf(2));
}

// Stock firmware still saving the file of an upload cut off, whose "ok"s a
// bridge kept: the check is refused for line numbers, the file closed, the
// check asked again, and only its own answer tells the firmware apart.
TEST_F(WindowTest, AnswersKeptFromAnUploadCutOffAnswerNothing) {
  BeStock();
  last_ = 1616;
  const std::string stock_check = command_replies_["G802"];
  bool saving = true;
  on_command_ = [&](const std::string& word) {
    command_replies_.erase("M29");
    if (!saving) return;
    if (word == "M29") {
      saving = false;
      command_replies_["M29"] = "Done saving file.\nok\n";
      command_replies_["G802"] = stock_check;
    } else {
      command_replies_[word] =
          "Error:No Checksum with line number, Last Line: 1616\nResend: 1617\nok\n";
    }
  };
  left_over_ = "ok\nok\nok\nok\nok\nok\n";
  PrepareUpload(3);
  ASSERT_TRUE(Run());
  EXPECT_TRUE(capture_.Out().ends_with("PM5\n"));
  EXPECT_EQ(capture_.Err(), "");
  EXPECT_EQ(std::vector<std::string>(wire_->written.begin(), wire_->written.begin() + 6),
            (std::vector<std::string>{"G802\n", "M29\n", "G802\n", Numbered(0, "M110 N0"),
                                      Numbered(1, "M27"), Numbered(2, "M21")}));
  EXPECT_EQ(card_, FileOf(3));
  EXPECT_TRUE(t_->IsKnownStockPort("/dev/fake"));
}

TEST_F(WindowTest, APrintFromTheCardIsLeftRunning) {
  // The state comes before its "ok"; an "ok" ahead of it is a move's, still
  // under way when the port opened.
  for (const char* answer : {"SD printing byte 4096/81920\nok\n",
                             "ok\nSD printing byte 4096/81920\r\nok\n"}) {
    SCOPED_TRACE(answer);
    const size_t out_before = capture_.Out().size();
    const size_t err_before = capture_.Err().size();
    BeStock();
    command_replies_["M27"] = answer;
    PrepareUpload(2);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "PE6\n");
    EXPECT_EQ(capture_.Out().substr(out_before), "");
    EXPECT_EQ(wire_->written,
              (std::vector<std::string>{"G802\n", Numbered(0, "M110 N0"), Numbered(1, "M27")}));
    EXPECT_TRUE(wire_->closed);
  }
}

// Boards that say more than they owe: only the firmware's count may say
// which lines reached the card.
TEST_F(WindowTest, StrayOksReportsAndStallsNeverCostALine) {
  const struct {
    const char* label;
    int lines;
    const char* open_reply;  // the answer to "M28"; null: the usual one
    std::map<long, int> extra_oks;
    std::function<bool(long, int)> damaged;
    bool reports;
  } cases[] = {
      {"an ok too many at the open", 60, "Writing to file: x\nok\nok\n", {},
       [](long n, int b) { return n == 1 && b == 0; }, false},
      {"a doubled ok, then the line after refused", 60, nullptr, {{59, 1}},
       [](long n, int b) { return n == 60 && b == 0; }, false},
      {"a thousand stray oks, then a refusal", 60, nullptr, {{10, 1000}},
       [](long n, int b) { return n == 15 && b == 0; }, false},
      {"reports after every answer, one line in twenty damaged", 200, nullptr, {},
       [](long n, int b) { return n % 20 == 7 && b == 0; }, true},
  };
  for (bool stock : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(stock ? "told apart as stock" : "asks for numbers");
      MakeTransmitter();
      command_replies_.clear();
      on_numbered_command_ = nullptr;
      if (stock) BeStock();
      if (c.open_reply != nullptr) command_replies_["M28"] = c.open_reply;
      // Numbers are the file's own when stock, counted from the dialogue's.
      const long first = stock ? 3 : 1;
      extra_oks_.clear();
      for (const auto& [line, oks] : c.extra_oks) extra_oks_[line + first - 1] = oks;
      damaged_ = [&](long n, int b) { return n >= first && c.damaged(n - first + 1, b); };
      reports_ = c.reports;
      drops_on_error_ = queue_oks_ = true;
      NewBoard();
      const size_t err_before = capture_.Err().size();
      on_file_line_ = [this](int) { return Answer(wire_->written.back()); };
      PrepareUpload(c.lines);
      EXPECT_TRUE(Run());
      EXPECT_EQ(capture_.Err().substr(err_before), "");
      EXPECT_EQ(card_, FileOf(c.lines));
    }
  }
}

// Line noise on the way back: an answer that reads as no answer the run
// knows, or a refusal whose count does not read whole, decides nothing; the
// firmware's count, asked for, says where the file stands.
TEST_F(WindowTest, DamagedAnswersDecideNothing) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const struct {
    const char* label;
    long refused;  // the line the firmware refuses once; 0: none
    long number;   // the line whose answer is damaged; -1: the first question's
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"an ok read as mk", 0, 20, [&](const std::string& a) { return replace(a, "ok", "mk"); }},
      {"an echo line in place of an ok", 0, 20,
       [](const std::string&) { return std::string("echo:Unknown command\n"); }},
      {"a digit of the count", 30, 30,
       [&](const std::string& a) { return replace(a, "Last Line: 29", "Last Line: 28"); }},
      {"the resend's line", 30, 30,
       [&](const std::string& a) { return replace(a, "Resend: 30", "Resenl: 30"); }},
      {"the error's line", 30, 30,
       [&](const std::string& a) { return replace(a, "Error:", "Errkr:"); }},
      // The answer to the question for the count, after the last line:
      // nothing follows it, and the refusal ends without its "ok".
      {"the ok of the count's answer", 0, -1,
       [&](const std::string& a) { return replace(a, "\nok\n", "\noK\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NewBoard();
    damaged_ = [&](long n, int before) { return n == c.refused && before == 0; };
    bool done = false;
    on_file_line_ = [&](int index) -> std::string {
      const std::string& line = wire_->written.back();
      std::string answer = Answer(line);
      const bool question = index < 0 && c.number < 0;
      if (!done && (question || (index >= 0 && line.starts_with("N") &&
                                 std::stol(line.substr(1)) == c.number))) {
        done = true;
        answer = c.damage(answer);
      }
      return answer;
    };
    const size_t err_before = capture_.Err().size();
    PrepareUpload(60);
    EXPECT_TRUE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "");
    EXPECT_EQ(card_, FileOf(60));
    EXPECT_TRUE(done);
  }
}

// However the firmware ends up after a refusal, the clean-up leaves it
// saving nothing: the file closed and the reset sent, "PE4" only for a wait
// that went unanswered.
TEST_F(WindowTest, CleanUpClosesTheFileWhateverTheCountSays) {
  BeStock();
  bool stopped_saving = false;
  const struct {
    const char* label;
    // What the firmware does at the 12th line it is sent.
    std::function<std::string()> at_line_12;
  } cases[] = {
      // Its count goes back and stays there: every answer states it.
      {"a count that goes back", [&] {
         last_ = 3;
         return std::string("Error:Line Number is not Last Line Number+1, Last Line: 3\n"
                            "Resend: 4\nok\n");
       }},
      // The file closed early: the lines behind run as commands, and the
      // count question is answered as one.
      {"a file closed early", [&] {
         stopped_saving = true;
         return std::string("ok\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    last_ = 0;
    stopped_saving = false;
    received_.clear();
    card_.clear();
    command_replies_["M29"] = "Done saving file.\n";
    on_file_line_ = [&](int index) -> std::string {
      const std::string& line = wire_->written.back();
      if (stopped_saving) {
        command_replies_["M29"] = "ok\n";
        return index < 0 ? "ok T:21.00 /0.00 B:20.00 /0.00 @:0 B@:0\n" : "ok\n";
      }
      if (index >= 0 && line.starts_with("N") && std::stol(line.substr(1)) == 14) {
        return c.at_line_12();
      }
      return Answer(line);
    };
    const size_t err_before = capture_.Err().size();
    PrepareUpload(30);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "PE10\n");
    const std::vector<std::string> tail(wire_->written.end() - 2, wire_->written.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"M29 " + t_->Filename + "\n", "G801\n"}));
    EXPECT_TRUE(wire_->closed);
  }
}

// Counts no line number can be: checked arithmetic, and "PE10".
TEST_F(TransferRunTest, AbsurdCountsEndTheRunRefused) {
  const char* const replies[] = {
      "Error:checksum mismatch, Last Line: 9223372036854775807\nResend: "
      "-9223372036854775808\nok\n",
      "Error:checksum mismatch, Last Line: -9223372036854775808\nok\n",
      // Whole, and no count of this file.
      "Error:Line Number is not Last Line Number+1, Last Line: 9223372036854775806\n"
      "Resend: 9223372036854775807\nok\n",
      "Error:Line Number is not Last Line Number+1, Last Line: -2\nResend: -1\nok\n",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    const size_t err_before = capture_.Err().size();
    AskForLineNumbers([&](int) { return std::string(reply); });
    PrepareUpload(3);
    EXPECT_FALSE(Run());
    EXPECT_EQ(capture_.Err().substr(err_before), "PE10\n");
    EXPECT_TRUE(wire_->closed);
  }
  // A count at the very top leaves no number for the file's lines.
  const size_t err_before = capture_.Err().size();
  on_file_line_ = [](int) {
    return std::string(
        "Error:No Checksum with line number, Last Line: 9223372036854775807\nok\n");
  };
  PrepareUpload(3);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Err().substr(err_before), "PE10\n");
}

// A firmware not told apart that asks for line numbers stating a count no
// line can follow: this upload is refused, and its clean-up resets the count
// once the file is closed, so the next upload lands.
TEST_F(TransferRunTest, AnUnusableCountIsResetForTheNextUpload) {
  std::int64_t count = INT64_MAX;
  on_command_ = [&](const std::string& word) {
    if (word == "M110") count = 0;
  };
  on_file_line_ = [&](int) -> std::string {
    const std::string& line = wire_->written.back();
    // The firmware states its count whole, as "Last Line" and "Resend".
    const std::string stated = ", Last Line: " + std::to_string(count) + "\nResend: " +
                               (count == INT64_MAX ? "-9223372036854775808"
                                                   : std::to_string(count + 1)) +
                               "\nok\n";
    if (!line.starts_with("N")) return "Error:No Checksum with line number" + stated;
    if (std::stoll(line.substr(1)) != count + 1) {
      return "Error:Line Number is not Last Line Number+1" + stated;
    }
    ++count;
    return "ok\n";
  };
  PrepareUpload(3);
  EXPECT_FALSE(Run());
  EXPECT_EQ(capture_.Err(), "PE10\n");
  const std::vector<std::string> tail(wire_->written.end() - 3, wire_->written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"M29 " + t_->Filename + "\n", "M110 N0\n",
                                            "G801\n"}));
  EXPECT_TRUE(Run());
  EXPECT_EQ(capture_.Err(), "PE10\n");
  EXPECT_TRUE(capture_.Out().ends_with("PM5\n")) << capture_.Out();
  on_command_ = nullptr;
}

}  // namespace
}  // namespace printer_link
