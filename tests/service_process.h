// Runs the real printer-link binary for end-to-end tests, inside a network
// namespace of its own so that its fixed port 8000 is always free.
#ifndef PRINTER_LINK_TESTS_SERVICE_PROCESS_H_
#define PRINTER_LINK_TESTS_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/raw_http_client.h"

namespace printer_link {

// A network namespace with only its loopback interface, up. Needs root.
class IsolatedNetwork {
 public:
  IsolatedNetwork();
  ~IsolatedNetwork();
  IsolatedNetwork(const IsolatedNetwork&) = delete;
  IsolatedNetwork& operator=(const IsolatedNetwork&) = delete;

  // False when the namespace could not be made; `error()` says why.
  bool ok() const { return ns_fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Runs `fn` on a thread that has entered the namespace, and waits for it.
  // Sockets `fn` opens and processes it starts belong to the namespace.
  void Run(const std::function<void()>& fn) const;

  // Connects to `address`:`port` inside the namespace, retrying while the
  // connection is refused (the service is still starting) for up to
  // `limit`.
  std::optional<RawHttpClient> Connect(
      std::uint16_t port, const char* address = "127.0.0.1",
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int ns_fd_ = -1;
  std::string error_;
};

// The name under which the service under test reaches the pseudo-terminal
// `pty_path`: the path itself for the Linux binary; under Wine (when
// PRINTER_LINK_WINE_PREFIX names the prefix) a fresh "COM<n>" that the
// prefix maps to the pseudo-terminal. Empty when no mapping could be made.
std::string ServicePortName(const std::string& pty_path);

// True when the cases run against the Windows build under Wine
// (PRINTER_LINK_WINE_PREFIX is set).
bool UnderWine();

// The service under test started in a network namespace with a working
// directory of the test's choice; its standard output and standard error
// are captured, its standard input is empty. The command is the binary
// PRINTER_LINK_BINARY, or the words of PRINTER_LINK_SERVICE_COMMAND when it
// is set (such as "wine build-windows/printer-link.exe"), so that the same
// cases run against the Windows build under Wine. PRINTER_LINK_SERVICE_DIR,
// when set, is the working directory instead: the folder a package was
// unpacked into, whose resources/ the service then reads.
class ServiceProcess {
 public:
  // Nothing when the binary could not be started. `prefix` comes before
  // the command, such as {"prlimit", "--nofile=64:64"} to start it with
  // limits of its own.
  static std::unique_ptr<ServiceProcess> Start(
      const IsolatedNetwork& network, const std::string& working_dir,
      const std::vector<std::string>& prefix = {});
  ~ServiceProcess();  // kills the process if it still runs

  // The exit status once the process has exited, -1 for a death by
  // signal; nothing when it still runs after `limit`.
  std::optional<int> WaitExit(
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything written so far to standard output and standard error.
  std::string Out();
  std::string Err();

  pid_t pid() const { return pid_; }

 private:
  ServiceProcess() = default;
  static void Drain(int fd, std::string* into);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_SERVICE_PROCESS_H_
