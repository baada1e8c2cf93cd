// Upload throughput of the real service against the printer simulator, next
// to the floor of this machine: a bare stop-and-wait loop (write a line, read
// its "ok") against the same simulator on the same kind of pseudo-terminal.
//
// The service runs as the real binary in a network namespace of its own, so
// port 8000 is always free; this program joins that namespace only for its
// HTTP requests. Needs root (unshare, setns).
//
//   upload_bench [lines=20000] [rounds=9] [check_lines=100000]
//
// Prints lines per second for both, their ratio, the service's user+system
// CPU time per 1,000 lines, and checks that a check_lines upload lands
// byte-exact on the simulated SD card. Any upload that does not land intact,
// or does not end in "PM5", stops the benchmark with exit status 2.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_loop.h"
#include "tests/printer_simulator_process.h"
#include "tests/raw_http_client.h"
#include "tests/service_process.h"

namespace {

namespace fs = std::filesystem;
using printer_link::FloorLoop;
using printer_link::IsolatedNetwork;
using printer_link::PrinterSimulatorProcess;
using printer_link::RawHttpClient;
using printer_link::RawResponse;
using printer_link::ServiceProcess;
using printer_link::SimpleRequest;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(2);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A G-code file of `lines` slicer-like lines without comments, so that the
// cleaned file is the file itself.
std::string MakeGCode(int lines) {
  std::string text;
  char line[96];
  for (int i = 0; i < lines; ++i) {
    int n = std::snprintf(line, sizeof line,
                          "G1 X%d.%03d Y%d.%03d E%d.%05d F1800\n", 20 + i % 180,
                          i % 1000, 30 + (i * 7) % 170, (i * 13) % 1000, i / 50,
                          (i * 37) % 100000);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

// The real service in a network namespace of its own.
class Service {
 public:
  explicit Service(const fs::path& dir) {
    if (!network_.ok()) Die("no network namespace (root needed): " + network_.error());
    fs::create_directories(dir / "resources");
    std::ofstream(dir / "resources" / "program_messages.json") << "{}\n";
    process_ = ServiceProcess::Start(network_, dir.string());
    if (!process_) Die("service did not start");
  }

  // One GET; the response, or status 0.
  RawResponse Get(const std::string& target) const {
    std::optional<RawHttpClient> client = network_.Connect(8000);
    if (!client || !client->Send(SimpleRequest("GET", target))) return {};
    std::optional<RawResponse> response =
        client->Read(false, std::chrono::minutes(30));
    return response ? *response : RawResponse{};
  }

  // Everything the service has written to its standard output.
  std::string Out() const { return process_->Out(); }

  // User+system CPU seconds the service has used so far.
  double CpuSeconds() const {
    std::string stat = ReadFile("/proc/" + std::to_string(process_->pid()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  IsolatedNetwork network_;
  std::unique_ptr<ServiceProcess> process_;
};

// The printer simulator without its line log, which would slow it down.
class Simulator : public PrinterSimulatorProcess {
 public:
  Simulator() : PrinterSimulatorProcess({}, false) {
    if (!Started()) Die("simulator did not start");
  }
};

struct Run {
  double seconds;
  double cpu_seconds;
};

// One upload through the service; checks the SD card and the status lines.
Run UploadThroughService(const Service& service, const fs::path& gcode,
                         const std::string& text) {
  Simulator printer;
  std::string before_out = service.Out();
  double cpu_before = service.CpuSeconds();
  Clock::time_point start = Clock::now();
  RawResponse response = service.Get("/usbtransferfile?filepath=" + gcode.string() +
                                     "&portname=" + printer.PortPath());
  Clock::duration took = Clock::now() - start;
  double cpu = service.CpuSeconds() - cpu_before;

  std::string out = service.Out().substr(before_out.size());
  if (response.status != 200) Die("service: no 200");
  if (out.size() < 4 || out.substr(out.size() - 4) != "PM5\n") {
    Die("service: upload did not end with PM5: " + out.substr(out.size() > 40 ? out.size() - 40 : 0));
  }
  std::vector<std::string> files = printer.SdFiles();
  if (files.size() != 1 || printer.SdFile(files[0]) != text) {
    Die("service: the SD card does not hold the file byte for byte");
  }
  return {Seconds(took), cpu};
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Run UploadThroughFloor(const std::string& text) {
  Simulator printer;
  FloorLoop loop(printer.PortPath());
  double cpu_before = OwnCpuSeconds();
  Clock::time_point start = Clock::now();
  loop.Upload(text, "floor.g");
  double took = Seconds(Clock::now() - start);
  double cpu = OwnCpuSeconds() - cpu_before;
  if (printer.SdFile("floor.g") != text) Die("floor: SD file differs");
  return {took, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  int check_lines = argc > 3 ? std::atoi(argv[3]) : 100000;
  ::signal(SIGPIPE, SIG_IGN);

  char dir_template[] = "/tmp/upload-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  fs::path work = dir_template;
  std::string text = MakeGCode(lines);
  fs::path gcode = work / "bench.gcode";
  std::ofstream(gcode, std::ios::binary) << text;

  {
    Service service(work / "service");
    // Interleaved rounds, best of each: other load on the machine only ever
    // slows a round down.
    // CPU time is counted in clock ticks, so it is summed over all rounds.
    double best_service = 1e9, best_floor = 1e9, cpu_seconds = 0, floor_cpu = 0;
    for (int round = 0; round < rounds; ++round) {
      Run run = UploadThroughService(service, gcode, text);
      best_service = std::min(best_service, run.seconds);
      cpu_seconds += run.cpu_seconds;
      Run floor = UploadThroughFloor(text);
      best_floor = std::min(best_floor, floor.seconds);
      floor_cpu += floor.cpu_seconds;
    }
    double service_rate = lines / best_service;
    double floor_rate = lines / best_floor;
    std::printf("lines per upload            %d (best of %d rounds)\n", lines, rounds);
    std::printf("service                     %.0f lines/s\n", service_rate);
    std::printf("floor (bare stop-and-wait)  %.0f lines/s\n", floor_rate);
    std::printf("ratio service/floor         %.3f (goal >= 0.95)\n", service_rate / floor_rate);
    std::printf("service CPU (user+system)   %.2f ms per 1,000 lines\n",
                cpu_seconds * 1000.0 / (rounds * lines / 1000.0));
    std::printf("floor CPU (user+system)     %.2f ms per 1,000 lines\n",
                floor_cpu * 1000.0 / (rounds * lines / 1000.0));

    if (check_lines > 0) {
      std::string big = MakeGCode(check_lines);
      fs::path big_path = work / "check.gcode";
      std::ofstream(big_path, std::ios::binary) << big;
      Run run = UploadThroughService(service, big_path, big);
      std::string label = std::to_string(check_lines) + "-line upload";
      std::printf("%-28sbyte-exact on the SD card, %.1f s\n", label.c_str(),
                  run.seconds);
    }
  }
  fs::remove_all(work);
  return 0;
}
