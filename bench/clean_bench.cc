// Times the cleaning of a large generated G-code file against `wc -l` on the
// same cached file, and measures the memory the cleaned lines take.
//
//   clean_bench [megabytes=200] [directory=$TMPDIR or /tmp]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/page_memory.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

using Clock = std::chrono::steady_clock;

// A small fast generator so that making the file costs little.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<unsigned>(n)); }
};

// Writes about `bytes` of slicer-like G-code: a commented header, layers of
// extrusion moves and travels, feature comments, moves with trailing
// comments, indented lines, blank lines, and stretches with CR LF endings.
void GenerateFile(const std::string& path, std::uint64_t bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  std::fputs(";FLAVOR:RepRap\n;Layer height: 0.2\n;Generated for a benchmark\n"
             "M140 S60\nM104 S210\nM190 S60\nM109 S210\nG28 ; home all axes\n"
             "G92 E0\n",
             out);
  Random random;
  std::uint64_t written = 0;
  double e = 0;
  int layer = 0;
  const char* types[] = {"WALL-OUTER", "WALL-INNER", "SKIN", "FILL", "SUPPORT"};
  while (written < bytes) {
    if (random.Below(2000) == 0) {
      written += std::fprintf(out, ";LAYER:%d\nG0 F9000 Z%.2f\n", layer,
                              0.2 * (layer + 1));
      ++layer;
    }
    // Stretches of lines share one line ending, like files that were edited
    // on another system.
    const char* ending = (written >> 16) % 5 == 0 ? "\r\n" : "\n";
    const double x = random.Below(200000) / 1000.0;
    const double y = random.Below(200000) / 1000.0;
    const int kind = random.Below(100);
    if (kind < 70) {
      e += random.Below(1000) / 10000.0;
      written += std::fprintf(out, "G1 X%.3f Y%.3f E%.5f%s", x, y, e, ending);
    } else if (kind < 80) {
      written += std::fprintf(out, "G0 F9000 X%.3f Y%.3f%s", x, y, ending);
    } else if (kind < 85) {
      written += std::fprintf(out, ";TYPE:%s%s", types[random.Below(5)], ending);
    } else if (kind < 88) {
      written += std::fprintf(out, "%s", ending);
    } else if (kind < 93) {
      e += 0.05;
      written += std::fprintf(out, "G1 X%.3f Y%.3f E%.5f ; infill%s", x, y, e,
                              ending);
    } else if (kind < 96) {
      written += std::fprintf(out, "  G1 F%d%s", 1200 + random.Below(60) * 100,
                              ending);
    } else if (kind < 98) {
      written += std::fprintf(out, "M106 S%d%s", random.Below(256), ending);
    } else {
      written += std::fprintf(out, "   ; MESH:part.stl%s", ending);
    }
  }
  std::fputs("M104 S0\nM140 S0\nM84 ; motors off", out);
  if (std::fclose(out) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Wall time of one `wc -l` run on `path`, process start included.
double TimeWordCount(const std::string& path) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("wc", "wc", "-l", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "wc -l failed\n");
    std::exit(1);
  }
  return Seconds(end - start);
}

// Wall time to obtain `bytes` of fresh memory in blocks the way LineStore
// does and touch each small page once: the kernel's share of storing the
// cleaned lines (mostly zero-filling the pages), which `wc -l` never pays.
double TimeFreshMemory(std::uint64_t bytes) {
  constexpr std::size_t kBlock = kPageBlockBytes;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < bytes; done += kBlock) {
    char* block = static_cast<char*>(AllocatePages(kBlock));
    if (block == nullptr) {
      std::fprintf(stderr, "out of memory\n");
      std::exit(1);
    }
    blocks.push_back(block);
    for (std::size_t i = 0; i < kBlock; i += 4096) block[i] = 1;
  }
  const auto end = Clock::now();
  for (void* block : blocks) FreePages(block, kBlock);
  return Seconds(end - start);
}

TransmitterOptions QuietOptions() {
  TransmitterOptions options;
  options.status_out_fd = open("/dev/null", O_WRONLY);
  options.status_err_fd = options.status_out_fd;
  return options;
}

// Wall time of one cleaning of `path`; the lines are freed outside the timing.
double TimeClean(const std::string& path, std::size_t* lines) {
  SerialFileTransmitter t(QuietOptions());
  t.GCodeFilePath = path;
  const auto start = Clock::now();
  const bool ok = t.CleanGCodeFile();
  const auto end = Clock::now();
  if (!ok) {
    std::fprintf(stderr, "cleaning failed\n");
    std::exit(1);
  }
  *lines = t.CleanedGCodeLines.size();
  close(t.options().status_out_fd);
  return Seconds(end - start);
}

// A /proc/self/status field in bytes.
std::uint64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  while (status >> name) {
    if (name == field) {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Run in a fresh process: the peak resident memory that one cleaning adds,
// printed as "<peak growth> <lines> <cleaned bytes>".
int MeasurePeak(const std::string& path) {
  SerialFileTransmitter t(QuietOptions());
  t.GCodeFilePath = path;
  // Reset the high-water mark so that only what the cleaning adds shows.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t before = StatusBytes("VmRSS:");
  if (!t.CleanGCodeFile()) return 1;
  const std::uint64_t peak = StatusBytes("VmHWM:");
  std::uint64_t cleaned = 0;
  for (std::size_t i = 0; i < t.CleanedGCodeLines.size(); ++i) {
    cleaned += t.CleanedGCodeLines.Line(i).size();
  }
  std::printf("%" PRIu64 " %zu %" PRIu64 "\n", peak - before,
              t.CleanedGCodeLines.size(), cleaned);
  return 0;
}

int Run(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 200;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp");
  dir += "/clean_bench_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/print.gcode";
  const std::uint64_t target = static_cast<std::uint64_t>(megabytes * 1e6);
  GenerateFile(path, target);
  const double size_mb = std::filesystem::file_size(path) / 1e6;

  // The first runs bring the file into the page cache; only then time.
  TimeWordCount(path);
  double wc_best = 1e9;
  for (int i = 0; i < 3; ++i) wc_best = std::min(wc_best, TimeWordCount(path));
  double clean_best = 1e9;
  std::size_t lines = 0;
  for (int i = 0; i < 3; ++i) clean_best = std::min(clean_best, TimeClean(path, &lines));

  // Peak memory in a fresh process, so that memory freed by the runs above
  // and kept by the allocator cannot hide what a cleaning needs.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = "'" + self + "' --peak '" + path + "'";
  std::FILE* child = popen(command.c_str(), "r");
  std::uint64_t peak = 0, cleaned = 0;
  std::size_t child_lines = 0;
  const bool measured =
      child != nullptr &&
      std::fscanf(child, "%" SCNu64 " %zu %" SCNu64, &peak, &child_lines,
                  &cleaned) == 3;
  if (child != nullptr) pclose(child);
  std::filesystem::remove_all(dir);
  if (!measured) {
    std::fprintf(stderr, "peak measurement failed\n");
    return 1;
  }

  // LineStore keeps each line's text and line feed and a 4-byte slot.
  const std::uint64_t stored = cleaned + 4 * child_lines;
  double memory_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    memory_best = std::min(memory_best, TimeFreshMemory(stored));
  }

  const double wc_rate = size_mb / wc_best;
  const double clean_rate = size_mb / clean_best;
  const double budget = static_cast<double>(cleaned) + 8.0 * child_lines;
  std::printf("file           %.1f MB, %zu cleaned lines, %.1f MB cleaned\n",
              size_mb, lines, cleaned / 1e6);
  std::printf("%-14s %10s %10s\n", "", "best of 3", "MB/s");
  std::printf("%-14s %9.3fs %10.0f\n", "wc -l", wc_best, wc_rate);
  std::printf("%-14s %9.3fs %10.0f\n", "CleanGCodeFile", clean_best, clean_rate);
  std::printf("%-14s %9.3fs %10s  (%.1f MB of new pages touched)\n",
              "fresh memory", memory_best, "", stored / 1e6);
  std::printf("throughput     %.2f of wc -l (goal >= 0.50); "
              "%.2f of wc -l plus fresh memory\n",
              clean_rate / wc_rate,
              (wc_best + memory_best) / clean_best);
  std::printf("peak memory    %.1f MB = %.3f x (cleaned bytes + 8 per line) "
              "(goal <= 1.300)\n",
              peak / 1e6, peak / budget);
  return 0;
}

}  // namespace
}  // namespace printer_link

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
    return printer_link::MeasurePeak(argv[2]);
  }
  return printer_link::Run(argc, argv);
}
