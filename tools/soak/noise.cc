// The noise soak: many uploads to the printer simulator playing stock
// firmware behind a USB bridge, on the paced 115200-baud link with a
// 128-byte receive ring, across line damage and both bridge latencies.
// Every upload must land byte-exact, end in "PM5" and write the status
// lines of a stop-and-wait run of the same file.
//
//   build/noise-soak [uploads] [lines per file] [window bytes]
//
// Prints one line per configuration and a summary; exits 1 on any fault.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/printer_simulator_process.h"
#include "tests/status_capture.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;

// Slicer-like lines of varied length, so lines in flight vary too.
std::string SlicerLines(int lines, std::mt19937* random) {
  std::string text;
  std::uniform_int_distribution<int> coordinate(0, 2200);
  for (int i = 0; i < lines; ++i) {
    text += "G1 X" + std::to_string(coordinate(*random) / 10.0).substr(0, 6) +
            " Y" + std::to_string(coordinate(*random) / 10.0).substr(0, 6) +
            " E" + std::to_string(i * 0.0331).substr(0, 7) + "\n";
  }
  return text;
}

struct Upload {
  bool ok = false;
  std::string out;
  std::string err;
  std::string card;
  std::string counts;
};

Upload UploadOnce(const fs::path& file, std::vector<std::string> printer_options,
                  std::size_t window) {
  Upload upload;
  PrinterSimulatorProcess printer(std::move(printer_options), false);
  if (!printer.Started()) return upload;
  StatusCapture capture;
  TransmitterOptions options = capture.Options();
  options.numbered_window_bytes = window;
  SerialFileTransmitter t(options);
  upload.ok = t.Upload(file.string(), printer.PortPath());
  upload.out = capture.Out();
  upload.err = capture.Err();
  std::vector<std::string> files = printer.SdFiles();
  if (files.size() == 1) upload.card = printer.SdFile(files[0]);
  printer.Stop();
  upload.counts = printer.Counts();
  return upload;
}

// The value after `key` in the simulator's counters; 0 when absent.
long Count(const std::string& counts, const std::string& key) {
  std::size_t at = counts.find(key + " ");
  return at == std::string::npos ? 0 : std::atol(counts.c_str() + at + key.size() + 1);
}

int Main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::size_t window = argc > 3 ? std::atol(argv[3]) : 127;
  const fs::path dir = fs::temp_directory_path() /
                       ("noise_soak_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const long corrupt_every[] = {7, 13, 50, 200};
  const char* latencies[] = {"1", "16"};
  // Lines in flight behind a damaged one: refused one by one, or dropped
  // with the receive buffer as the firmware empties it on an error.
  const bool drops_on_error[] = {false, true};
  const int configurations = std::size(corrupt_every) * std::size(latencies) *
                             std::size(drops_on_error);
  std::mt19937 random(20261214);
  // The status lines hang on the number of lines only: a stop-and-wait run
  // on a clean link gives the reference.
  const fs::path file = dir / "part.gcode";
  std::ofstream(file, std::ios::binary) << SlicerLines(lines, &random);
  const std::string reference_out =
      UploadOnce(file, {"--require-line-numbers"}, 0).out;
  int faults = 0;
  int done = 0;
  long resends = 0, lines_received = 0;
  for (int c = 0; c < configurations; ++c) {
    const long every = corrupt_every[c % std::size(corrupt_every)];
    const char* latency =
        latencies[c / std::size(corrupt_every) % std::size(latencies)];
    const bool drops =
        drops_on_error[c / std::size(corrupt_every) / std::size(latencies)];
    std::vector<std::string> printer = {
        "--baud", "115200", "--usb-latency-ms", latency, "--rx-buffer", "128",
        "--require-line-numbers", "--corrupt-every", std::to_string(every)};
    if (drops) printer.push_back("--clear-rx-on-error");
    const int share = uploads / configurations + (c < uploads % configurations);
    int config_faults = 0;
    for (int u = 0; u < share; ++u, ++done) {
      const std::string text = SlicerLines(lines, &random);
      std::ofstream(file, std::ios::binary) << text;
      Upload got = UploadOnce(file, printer, window);
      const bool whole = got.ok && got.err.empty() && got.card == text &&
                         got.out == reference_out;
      resends += Count(got.counts, "resends");
      lines_received += Count(got.counts, "lines");
      if (!whole) {
        ++config_faults;
        std::fprintf(stderr,
                     "fault: corrupt-every %ld, latency %s ms, drops %d, upload %d: ok %d, "
                     "err \"%s\", card %s, status lines %s\n",
                     every, latency, drops, u, got.ok, got.err.c_str(),
                     got.card == text ? "exact" : "DIFFERENT",
                     got.out == reference_out ? "same" : "DIFFERENT");
      }
    }
    faults += config_faults;
    std::printf("corrupt-every %3ld  latency %2s ms  %s  uploads %4d  faults %d\n",
                every, latency, drops ? "drops on error " : "refuses each   ",
                share, config_faults);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  std::printf("%d uploads of %d lines, %d faults; %ld resends asked over %ld "
              "lines received\n",
              done, lines, faults, resends, lines_received);
  return faults == 0 ? 0 : 1;
}

}  // namespace
}  // namespace printer_link

int main(int argc, char** argv) { return printer_link::Main(argc, argv); }
