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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using printer_link::FloorLoop;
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

pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd,
            int out_fd, int err_fd) {
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The printer simulator with its own SD folder.
struct Simulator {
  pid_t pid = -1;
  std::string port;
  fs::path sd;

  explicit Simulator(const fs::path& sd_folder) : sd(sd_folder) {
    fs::create_directories(sd);
    int out[2];
    if (::pipe(out) != 0) Die("pipe failed");
    pid = Spawn({PRINTER_SIMULATOR_BINARY, "--sd-dir", sd.string()}, "", out[1], -1);
    ::close(out[1]);
    std::string announced;
    char buffer[256];
    while (announced.find('\n') == std::string::npos) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) Die("simulator did not start");
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) Die("simulator did not start");
      announced.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    port = announced.substr(0, announced.find('\n'));
  }
  ~Simulator() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// The real service in a network namespace of its own.
struct Service {
  pid_t pid = -1;
  fs::path out_path;

  explicit Service(const fs::path& dir) : out_path(dir / "service.out") {
    fs::create_directories(dir / "resources");
    std::ofstream(dir / "resources" / "program_messages.json") << "{}\n";
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir / "service.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid = Spawn({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"",
                 PRINTER_LINK_BINARY},
                dir.string(), out, err);
    ::close(out);
    ::close(err);
    // Wait until the child is in its own namespace and serving.
    struct stat mine{}, its{};
    ::stat("/proc/self/ns/net", &mine);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (Clock::now() > deadline) Die("service did not start (root needed)");
      std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
      if (::stat(ns.c_str(), &its) == 0 && its.st_ino != mine.st_ino &&
          Get("/").find("404") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~Service() {
    Get("/stopserver");
    ::waitpid(pid, nullptr, 0);
  }

  // One GET inside the service's namespace; the raw response, or "".
  std::string Get(const std::string& target) const {
    std::string response;
    std::thread([&] {
      std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
      int ns_fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) return;
      ::close(ns_fd);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(8000);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
          response.append(buffer, static_cast<size_t>(n));
        }
      }
      ::close(fd);
    }).join();
    return response;
  }

  // User+system CPU seconds the service has used so far.
  double CpuSeconds() const {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

struct Run {
  double seconds;
  double cpu_seconds;
};

// One upload through the service; checks the SD card and the status lines.
Run UploadThroughService(const Service& service, const fs::path& work,
                         const fs::path& gcode, const std::string& text,
                         int round) {
  Simulator printer(work / ("sd-service-" + std::to_string(round)));
  std::string before_out = ReadFile(service.out_path);
  double cpu_before = service.CpuSeconds();
  Clock::time_point start = Clock::now();
  std::string response = service.Get("/usbtransferfile?filepath=" + gcode.string() +
                                     "&portname=" + printer.port);
  Clock::duration took = Clock::now() - start;
  double cpu = service.CpuSeconds() - cpu_before;

  std::string out = ReadFile(service.out_path).substr(before_out.size());
  if (response.rfind("HTTP/1.1 200", 0) != 0) Die("service: no 200");
  if (out.size() < 4 || out.substr(out.size() - 4) != "PM5\n") {
    Die("service: upload did not end with PM5: " + out.substr(out.size() > 40 ? out.size() - 40 : 0));
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(printer.sd)) files.push_back(e.path());
  if (files.size() != 1 || ReadFile(files[0]) != text) {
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

Run UploadThroughFloor(const fs::path& work, const std::string& text, int round) {
  Simulator printer(work / ("sd-floor-" + std::to_string(round)));
  FloorLoop loop(printer.port);
  double cpu_before = OwnCpuSeconds();
  Clock::time_point start = Clock::now();
  loop.Upload(text, "floor.g");
  double took = Seconds(Clock::now() - start);
  double cpu = OwnCpuSeconds() - cpu_before;
  if (ReadFile(printer.sd / "floor.g") != text) Die("floor: SD file differs");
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
      Run run = UploadThroughService(service, work, gcode, text, round);
      best_service = std::min(best_service, run.seconds);
      cpu_seconds += run.cpu_seconds;
      Run floor = UploadThroughFloor(work, text, round);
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
      Run run = UploadThroughService(service, work, big_path, big, 1000);
      std::string label = std::to_string(check_lines) + "-line upload";
      std::printf("%-28sbyte-exact on the SD card, %.1f s\n", label.c_str(),
                  run.seconds);
    }
  }
  fs::remove_all(work);
  return 0;
}
