// Runs the printer simulator (tools/) as a child process for a test: a
// pseudo-terminal printer with a fresh SD folder and a log of every line it
// received, all in a temporary directory removed at the end.
#ifndef PRINTER_LINK_TESTS_PRINTER_SIMULATOR_PROCESS_H_
#define PRINTER_LINK_TESTS_PRINTER_SIMULATOR_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace printer_link {

class PrinterSimulatorProcess {
 public:
  // Starts PRINTER_SIMULATOR_BINARY with `options` (such as
  // {"--fault", "open-failed"}) added to the SD folder and log options, and
  // waits for it to announce its pseudo-terminal. Check Started(). Without
  // `log_lines` (for measurements: the log costs a write per line)
  // ReceivedLines() stays empty.
  explicit PrinterSimulatorProcess(std::vector<std::string> options = {},
                                   bool log_lines = true);
  ~PrinterSimulatorProcess();  // stops it and removes its directory

  PrinterSimulatorProcess(const PrinterSimulatorProcess&) = delete;
  PrinterSimulatorProcess& operator=(const PrinterSimulatorProcess&) = delete;

  bool Started() const { return !port_path_.empty(); }

  // The slave path to open as the printer's serial port.
  const std::string& PortPath() const { return port_path_; }

  // The folder that stands for the printer's SD card.
  const std::string& SdFolder() const { return sd_folder_; }

  // The content of file `name` on the SD card; empty when it does not exist.
  std::string SdFile(const std::string& name) const;

  // Names of the files on the SD card, sorted.
  std::vector<std::string> SdFiles() const;

  // Every line the simulator received so far, each with its line feed,
  // read once the log has been still for 100 ms.
  std::string ReceivedLines() const;

  // The simulator's counters ("resends N\ndropped-bytes N\nlines N\n"),
  // written when it exits: empty before Stop() or its own exit.
  std::string Counts() const;

  // Waits up to `timeout` for the simulator to exit by itself (after an
  // unplug fault). True when it has.
  bool WaitForExit(std::chrono::milliseconds timeout);

  // Stops it with SIGTERM and waits. Returns its exit status, -1 if it did
  // not exit normally. Safe to call twice.
  int Stop();

 private:
  std::string dir_;
  std::string sd_folder_;
  std::string log_path_;
  std::string counts_path_;
  std::string port_path_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_PRINTER_SIMULATOR_PROCESS_H_
