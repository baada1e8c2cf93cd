// G-code line cleaning, against a plain line-at-a-time version of the same
// rules: the cleaner's block scanning must give the very same lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transmitter/serial_file_transmitter.h"
#include "transmitter/unicode_space.h"

namespace {

// Counted without the line feed and one carriage return before it, but with any comment: 65535
// bytes pass, 65536 refuse the file.
constexpr std::size_t kMaxLineBytes = 65535;

// False when a line is over the limit, which refuses the whole file.
bool ReferenceClean(std::string_view file, std::vector<std::string>* lines) {
  while (!file.empty()) {
    std::size_t feed = file.find('\n');
    std::string_view line = file.substr(0, feed);
    // A last line without a line feed takes all that is left, which ends the loop.
    file.remove_prefix(feed == std::string_view::npos ? file.size() : feed + 1);
    // Only one carriage return goes: "G28\r\r\n" leaves "G28\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return false;
    // Only lines with a semicolon are trimmed, so "  G28" without one keeps its leading spaces.
    std::size_t semicolon = line.find(';');
    if (semicolon != std::string_view::npos) {
      line = printer_link::TrimUnicodeSpace(line.substr(0, semicolon));
    }
    // Empty lines are dropped, and each kept line ends in a line feed even if the input's last one
    // had none.
    if (!line.empty()) lines->push_back(std::string(line) + "\n");
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The process id keeps fuzzers running side by side from overwriting each other's input file.
  static const std::string path =
      "/tmp/gcode_clean_fuzz_" + std::to_string(::getpid()) + ".gcode";
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string_view file(reinterpret_cast<const char*>(data), size);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(data, 1, size, out);
  std::fclose(out);

  printer_link::TransmitterOptions options;
  options.status_out_fd = null_fd;
  options.status_err_fd = null_fd;
  printer_link::SerialFileTransmitter t(options);
  t.GCodeFilePath = path;
  const bool cleaned = t.CleanGCodeFile();

  std::vector<std::string> expected;
  // Both must agree on refusal too. After a shared refusal the lines gathered so far mean nothing,
  // so they are not compared.
  if (cleaned != ReferenceClean(file, &expected)) std::abort();
  if (!cleaned) return 0;
  // Equal counts are settled first, so the loop below stays within both lists.
  if (t.GCodeNumberOfLines != static_cast<std::int64_t>(expected.size()) ||
      t.CleanedGCodeLines.size() != expected.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (t.CleanedGCodeLines.Line(i) != expected[i]) std::abort();
  }
  return 0;
}
