#include "platform/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/line_reader.h"
#include "tests/pty_peer.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so a comparison with the expected content
// also fails when the file is gone.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SerialPortTest, ExchangesLinesWithThePrinterSide) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());

  EXPECT_TRUE(port->Write("G802\n"));
  EXPECT_EQ(peer.ReadLine(), "G802\n");
  // Raw mode: a carriage return reaches us untouched and nothing is echoed.
  peer.Write("ok\r\necho:busy\n");
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "ok\r\n");
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "echo:busy\n");
  // With echo on, the terminal would send the peer's own "ok" back to it. Nothing arriving within
  // 100 ms shows that echo is off.
  EXPECT_EQ(peer.ReadLine(milliseconds(100)), std::nullopt);
}

TEST(SerialPortTest, WritesMoreThanTheOsBufferHolds) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  std::string bytes;
  // Each line is 10 characters plus the digits of i, so the 20000 lines make 200000 + 88890 =
  // 288890 bytes.
  for (int i = 0; i < 20000; ++i) bytes += "G1 X" + std::to_string(i) + " Y1.5\n";
  // The peer has to read while Write() runs: with nobody draining the terminal, a write larger
  // than its buffer could not finish. The loop ends at the last command, or when no line comes for
  // 10 seconds, so lost bytes show up as a mismatch.
  auto received = std::async(std::launch::async, [&peer] {
    std::string all;
    while (auto line = peer.ReadLine(std::chrono::seconds(10))) {
      all += *line;
      if (*line == "G1 X19999 Y1.5\n") break;
    }
    return all;
  });
  EXPECT_TRUE(port->Write(bytes));
  EXPECT_EQ(received.get(), bytes);
}

TEST(SerialPortTest, OpenIsExclusiveUntilClosed) {
  PtyPeer peer;
  // Starts out as an error, so that the kNone check below proves a successful open resets it.
  PortOpenError error{PortOpenError::kOsError, 1};
  auto first = OpenSerialPort(peer.Path(), &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error.kind, PortOpenError::kNone);
  EXPECT_EQ(OpenSerialPort(peer.Path(), &error), nullptr);
  EXPECT_EQ(error.kind, PortOpenError::kBusy) << error.ToString();
  EXPECT_EQ(error.os_error, EWOULDBLOCK);

  // Another process is refused too.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PortOpenError in_child;
    // The child reports only through its exit status, 0 meaning refused as busy. _exit() keeps it
    // from running the rest of the tests or the parent's exit handlers.
    _exit(OpenSerialPort(peer.Path(), &in_child) == nullptr &&
                  in_child.kind == PortOpenError::kBusy
              ? 0
              : 1);
  }
  int status = 0;
  // The child inherited copies of the parent's descriptors. Waiting for its exit makes sure those
  // are gone before the port is closed and opened again below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->Close();
  first->Close();  // harmless
  EXPECT_NE(OpenSerialPort(peer.Path()), nullptr);
}

TEST(SerialPortTest, RefusesAnythingButATerminalDevice) {
  char dir_template[] = "/tmp/serial_port_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string regular = dir + "/printer.gcode";
  { std::ofstream(regular) << "keep me\n"; }
  // Named like a serial device, but the target decides: the link leads to the regular file.
  const std::string link_to_regular = dir + "/ttyACM9";
  ASSERT_EQ(::symlink(regular.c_str(), link_to_regular.c_str()), 0);
  // A regular file under /dev must be refused as well.
  const std::string dev_regular =
      "/dev/shm/serial_port_test_" + std::to_string(::getpid());
  { std::ofstream(dev_regular) << "keep me\n"; }
  const std::string fifo = dir + "/fifo";
  // No process holds the other end, so an open that waited for one would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  using E = PortOpenError;
  const struct {
    std::string name;
    PortOpenError error;
  } cases[] = {
      {regular, {E::kNotATerminal, 0}},
      {link_to_regular, {E::kNotATerminal, 0}},
      {dev_regular, {E::kNotATerminal, 0}},
      {fifo, {E::kNotATerminal, 0}},
      {"/dev/null", {E::kNotATerminal, ENOTTY}},  // a device, but no terminal
      {"/dev", {E::kNotATerminal, 0}},
      {dir, {E::kNotATerminal, 0}},
      {"/dev/does-not-exist", {E::kNoSuchPort, ENOENT}},
      {regular + "/below-a-file", {E::kNoSuchPort, ENOTDIR}},
      {"", {E::kNoSuchPort, 0}},
  };
  for (const auto& c : cases) {
    PortOpenError error;
    EXPECT_EQ(OpenSerialPort(c.name, &error), nullptr) << c.name;
    EXPECT_EQ(error.ToString(), c.error.ToString()) << c.name;
  }
  // Unchanged content shows that the refused opens neither truncated the files nor wrote to them.
  EXPECT_EQ(ReadWholeFile(regular), "keep me\n");
  EXPECT_EQ(ReadWholeFile(dev_regular), "keep me\n");

  std::remove(dev_regular.c_str());
  std::remove(link_to_regular.c_str());
  std::remove(regular.c_str());
  std::remove(fifo.c_str());
  ::rmdir(dir.c_str());
}

#ifdef __linux__
// Terminals that are not a serial line: a caller must not get us to set
// them raw and write into them. Names missing on this machine are skipped.
TEST(SerialPortTest, RefusesConsolesVirtualTerminalsAndThePtyMultiplexer) {
  // Counts the names that exist, so that the test cannot pass by skipping them all.
  int checked = 0;
  for (const char* name : {"/dev/ptmx", "/dev/pts/ptmx", "/dev/console",
                           "/dev/tty0", "/dev/tty1", "/dev/tty"}) {
    struct stat st{};
    if (::stat(name, &st) != 0) continue;
    ++checked;
    PortOpenError error;
    EXPECT_EQ(OpenSerialPort(name, &error), nullptr) << name;
    EXPECT_EQ(error.kind, PortOpenError::kNotASerialLine) << name << ": " << error.ToString();
  }
  EXPECT_GT(checked, 0);  // /dev/ptmx is on every Linux system
}
#endif

TEST(SerialPortTest, OpensATerminalThroughASymbolicLink) {
  PtyPeer peer;
  char dir_template[] = "/tmp/serial_port_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string link = std::string(dir_template) + "/printer";
  ASSERT_EQ(::symlink(peer.Path().c_str(), link.c_str()), 0);
  auto port = OpenSerialPort(link);
  EXPECT_NE(port, nullptr);
  std::remove(link.c_str());
  ::rmdir(dir_template);
}

// The bytes in the input queue of the terminal at `path`, seen through a
// descriptor of its own; -1 when it does not open.
int QueuedAt(const std::string& path) {
  const int watch = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (watch < 0) return -1;
  int queued = -1;
  if (::ioctl(watch, FIONREAD, &queued) != 0) queued = -1;
  ::close(watch);
  return queued;
}

// Waits up to 10 s for `count` bytes in that queue; returns how many are.
int AwaitQueuedAt(const std::string& path, int count) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  int queued = QueuedAt(path);
  while (queued >= 0 && queued < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
    queued = QueuedAt(path);
  }
  return queued;
}

TEST(SerialPortTest, DiscardDropsOsInputButNotWhatTheReaderHolds) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  std::string line;

  peer.Write("first\nheld\n");
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "first\n");
  peer.Write("stale\n");
  ASSERT_EQ(AwaitQueuedAt(peer.Path(), 6), 6);
  port->DiscardInput();
  EXPECT_EQ(QueuedAt(peer.Path()), 0);
  peer.Write("fresh\n");
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "held\n");
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "fresh\n");
}

// The printer answers while the write is still under way (the peer answers
// the command's first line at once, and the write of the rest waits on the
// peer): what waited before the command is dropped, the answer is not.
TEST(SerialPortTest, WriteDiscardingEarlierInputKeepsAnAnswerThatCameDuringIt) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  peer.Write("stale\n");
  ASSERT_EQ(AwaitQueuedAt(peer.Path(), 6), 6);

  // Far more than a pseudo-terminal holds, so the write waits on the peer.
  const std::string filler(1 << 20, 'x');
  std::thread printer([&] {
    EXPECT_EQ(peer.ReadLine(), "M851\n");
    peer.Write("answer\n");
    EXPECT_EQ(peer.ReadLine(), filler + "\n");
  });
  EXPECT_TRUE(port->WriteDiscardingEarlierInput("M851\n" + filler + "\n"));
  printer.join();
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line, milliseconds(5000)));
  EXPECT_EQ(line, "answer\n");
}

TEST(SerialPortTest, WaitingReadFailsSoonAfterTheDeviceGoesAway) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  peer.Write("half a li");
  // Preset so that the empty string expected later proves the failed read cleared it.
  std::string line = "junk";
  // The lambda uses `reader` and `line` by reference, so this thread leaves both alone until the
  // result is in.
  auto read = std::async(std::launch::async,
                         [&] { return reader.ReadLine(&line); });
  // Gives the other thread time to take the partial line and block waiting for the rest.
  std::this_thread::sleep_for(milliseconds(100));
  const Clock::time_point unplugged = Clock::now();
  peer.Unplug();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(Clock::now() - unplugged, std::chrono::milliseconds(1500));
  EXPECT_FALSE(read.get());
  EXPECT_EQ(line, "");
  // And the port stays unusable.
  EXPECT_FALSE(reader.ReadLine(&line));
  char byte;
  // Asks the port directly, since the failure must come from it and not just from the reader.
  EXPECT_EQ(port->Read(&byte, 1, kNoSilenceLimit), -1);
}

TEST(SerialPortTest, SilenceLimitEndsAWaitAndDropsThePartialLine) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  std::string line;
  EXPECT_FALSE(reader.ReadLine(&line, milliseconds(100)));
  peer.Write("echo:par");
  // The partial line arrives, but no line feed follows within the limit. Had it been kept, the
  // next read would return "echo:parok\n".
  EXPECT_FALSE(reader.ReadLine(&line, milliseconds(300)));
  EXPECT_EQ(line, "");
  peer.Write("ok\n");
  ASSERT_TRUE(reader.ReadLine(&line, milliseconds(5000)));
  EXPECT_EQ(line, "ok\n");
}

// A real port tells a quiet printer (0 from Read) from one that went away
// (-1): the wait for input says which, and never waits out its slice on a
// port that failed.
TEST(SerialPortTest, WaitingForInputTellsQuietFromFailed) {
  using Input = LineReader::Input;
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  char byte;
  EXPECT_EQ(port->Read(&byte, 1, milliseconds(50)), 0);
  EXPECT_EQ(reader.WaitForInput(milliseconds(50)), Input::kQuiet);
  peer.Write("ok\n");
  EXPECT_EQ(reader.WaitForInput(milliseconds(5000)), Input::kReady);
  std::string line;
  ASSERT_TRUE(reader.ReadLine(&line, milliseconds(5000)));
  EXPECT_EQ(line, "ok\n");
  peer.Unplug();
  const Clock::time_point unplugged = Clock::now();
  EXPECT_EQ(reader.WaitForInput(milliseconds(5000)), Input::kFailed);
  EXPECT_LT(Clock::now() - unplugged, milliseconds(1500));
  port->Close();
  EXPECT_EQ(reader.WaitForInput(milliseconds(5000)), Input::kFailed);
}

TEST(SerialPortTest, ClosedPortFailsAtOnceAfterServingBufferedLines) {
  PtyPeer peer;
  auto port = OpenSerialPort(peer.Path());
  ASSERT_NE(port, nullptr);
  LineReader reader(port.get());
  std::string line;
  peer.Write("a\nb\n");
  ASSERT_TRUE(reader.ReadLine(&line));
  ASSERT_EQ(line, "a\n");
  port->Close();
  ASSERT_TRUE(reader.ReadLine(&line));
  EXPECT_EQ(line, "b\n");
  EXPECT_FALSE(reader.ReadLine(&line));  // no limit, yet it must not block
  EXPECT_FALSE(port->Write("G28\n"));
  EXPECT_FALSE(port->WriteDiscardingEarlierInput("G28\n"));
  port->DiscardInput();
  port->SetDtr(false);
  port->Close();
}

TEST(SerialPortTest, PeerSurvivesTheSlaveBeingReopened) {
  PtyPeer peer;
  // Each round opens and closes the port anew on the same peer, which must still receive the next
  // command after the previous close.
  for (const char* command : {"M851 Z-1.2\n", "M500\n", "G28\n"}) {
    auto port = OpenSerialPort(peer.Path());
    ASSERT_NE(port, nullptr);
    port->SetDtr(true);
    EXPECT_TRUE(port->Write(command));
    EXPECT_EQ(peer.ReadLine(), command);
    port->Close();
  }
}

}  // namespace
}  // namespace printer_link
