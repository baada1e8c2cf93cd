/*
 * Runs the printer simulator as a child process with a temporary folder for its SD files, line log
 * and counts, and reads these back for a test. The constructor starts the child and waits for the
 * pseudo-terminal path on its stdout; if a step fails it returns early and port_path_ is not set.
 * WaitForExit collects the exit status and sets pid_ to -1, so later calls to it or to Stop return
 * at once. The destructor stops the child before it removes the folder.
 */
#include "tests/printer_simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace printer_link {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

PrinterSimulatorProcess::PrinterSimulatorProcess(std::vector<std::string> options,
                                                 bool log_lines) {
  char dir_template[] = "/tmp/printer-simulator-XXXXXX";
  // On failure dir_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(dir_template) == nullptr) return;
  dir_ = dir_template;
  sd_folder_ = dir_ + "/sd";
  log_path_ = dir_ + "/received.log";
  counts_path_ = dir_ + "/counts";
  std::filesystem::create_directory(sd_folder_);

  std::vector<std::string> args = {PRINTER_SIMULATOR_BINARY, "--sd-dir", sd_folder_,
                                   "--counts", counts_path_};
  if (log_lines) args.insert(args.end(), {"--log", log_path_});
  args.insert(args.end(), options.begin(), options.end());
  // These pointers lead into the strings of `args`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Both ends close on exec, but the copy that adddup2 puts on descriptor 1 does not inherit the
  // flag, so the child keeps its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Pipes and sockets of the test must not stay open in the simulator.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself. After a failure pid_ may hold anything, and -1
  // keeps Stop from signalling it.
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }

  // The first line on its stdout is the pseudo-terminal path.
  std::string announced;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (announced.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    // The short poll brings the loop back to its deadline check while the child is silent; the
    // path may also arrive in several reads.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    announced.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::size_t feed = announced.find('\n');
  // Only a line that came whole is taken, so a child that exits halfway does not leave a shortened
  // path.
  if (feed != std::string::npos) port_path_ = announced.substr(0, feed);
}

PrinterSimulatorProcess::~PrinterSimulatorProcess() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PrinterSimulatorProcess::SdFile(const std::string& name) const {
  return ReadFile(sd_folder_ + "/" + name);
}

std::vector<std::string> PrinterSimulatorProcess::SdFiles() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sd_folder_, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order; sorting lets a test compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

std::string PrinterSimulatorProcess::ReceivedLines() const {
  // A line the caller sent last may still be on its way: a host may stop
  // waiting at an "ok" that answered the line before it. Read once the log
  // has stopped growing.
  std::string lines = ReadFile(log_path_);
  // Takes at least 100 ms, and goes on for as long as the log keeps growing between two reads.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string again = ReadFile(log_path_);
    if (again == lines) return lines;
    lines = std::move(again);
  }
}

std::string PrinterSimulatorProcess::Counts() const { return ReadFile(counts_path_); }

bool PrinterSimulatorProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return true;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A result of 0 means the child still runs, and EINTR is tried again. Other errors count as
    // gone, since there is no child left to wait for; for these and for death by a signal the
    // status is -1.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exit_status_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return true;
    }
    // Checked after waitpid, so even a timeout of zero looks at the child once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int PrinterSimulatorProcess::Stop() {
  if (pid_ >= 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gives the child ten seconds to end by itself; after that SIGKILL ends it, and the
    // second wait collects it so that no zombie stays behind.
    if (!WaitForExit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      WaitForExit(std::chrono::seconds(10));
    }
  }
  return exit_status_;
}

}  // namespace printer_link
