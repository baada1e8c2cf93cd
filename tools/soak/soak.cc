// Soak of the whole service in one process, over loopback: the service's
// routes and HTTP server, the upload run and the printer simulator.
//
//   soak [connections=200] [requests=50000] [upload_lines=20000] [uploads=300]
//
// 1. `connections` keep-alive clients send `requests` mixed requests in all
//    (pages, 404s, redirects, refused origins, HEAD, port listings) while an
//    upload of `upload_lines` lines runs; every request must get its answer
//    and the upload must land byte-exact on the simulated SD card.
// 2. `uploads` uploads in a row, each byte-exact; the process's descriptors
//    and threads must come back to their count after the first one, and its
//    resident memory to within 4 MiB of it.
// Prints the figures; exit status 1 on any miss. Run it through tools/soak/run,
// which gives it a network namespace of its own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_lister.h"
#include "src/http_server.h"
#include "src/router.h"
#include "src/routes.h"
#include "tests/printer_simulator_process.h"
#include "tests/raw_http_client.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  ++failures;
}

// A value from /proc/self/status ("Threads", "VmRSS" in KiB).
long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Connection threads end just after their last answer: give them a moment.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

long OpenDescriptors() {
  long n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

std::string GCode(int lines, int seed) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "G1 X" + std::to_string(i % 200) + " Y" + std::to_string(seed) +
            " E" + std::to_string(i) + "\n";
  }
  return text;
}

// The service over one transmitter record on a free loopback port.
class Service {
 public:
  Service() {
    TransmitterOptions options;
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.status_out_fd = null_fd_;
    options.status_err_fd = null_fd_;
    lister_ = NewSystemPortLister();
    options.port_lister = lister_.get();
    transmitter_ = std::make_unique<SerialFileTransmitter>(options);
    RegisterRoutes(&router_, transmitter_.get());
    server_ = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, const Request& r) { router_.ServeHTTP(w, r); });
    transmitter_->PrinterWebServer = server_.get();
    if (!server_->Listen(0)) {
      Fail("cannot listen on loopback");
      std::exit(1);
    }
    serving_ = std::thread([this] { server_->Serve(); });
  }
  ~Service() {
    server_->Shutdown();
    serving_.join();
    ::close(null_fd_);
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  int null_fd_;
  std::unique_ptr<PortLister> lister_;
  std::unique_ptr<SerialFileTransmitter> transmitter_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

// Uploads `text` to `printer` and checks that the card holds exactly it in
// one new file.
bool UploadWhole(const Service& service, PrinterSimulatorProcess& printer,
                 const fs::path& file, const std::string& text) {
  { std::ofstream(file, std::ios::binary) << text; }
  const std::size_t files_before = printer.SdFiles().size();
  auto client = RawHttpClient::Connect(service.port());
  if (!client) return false;
  client->Send(SimpleRequest("GET", "/usbtransferfile?filepath=" + file.string() +
                                        "&portname=" + printer.PortPath()));
  auto reply = client->Read(false, std::chrono::minutes(10));
  if (!reply || reply->status != 200) return false;
  std::vector<std::string> files = printer.SdFiles();
  if (files.size() != files_before + 1) return false;
  for (const std::string& name : files) {
    if (printer.SdFile(name) == text) return true;
  }
  return false;
}

struct Mixed {
  std::string request;
  int status;
};

// Each client sends its share of requests over one keep-alive connection
// (a new one after a refusal closes it) and counts the answers that match.
void Client(const Service& service, int requests, int offset,
            std::atomic<long>* answered) {
  static const Mixed kMix[] = {
      {SimpleRequest("GET", "/"), 404},
      {SimpleRequest("GET", "/a/../getavailableprinters"), 301},
      {SimpleRequest("GET", "/getavailableprinters"), 200},
      {SimpleRequest("HEAD", "/nothing/here"), 404},
      {SimpleRequest("GET", "/json", "Origin: http://evil.example\r\n"), 403},
  };
  std::optional<RawHttpClient> client;
  for (int i = 0; i < requests; ++i) {
    const Mixed& m = kMix[(i + offset) % std::size(kMix)];
    if (!client) client = RawHttpClient::Connect(service.port());
    if (!client || !client->Send(m.request)) {
      client.reset();
      continue;
    }
    auto reply = client->Read(m.request.rfind("HEAD", 0) == 0);
    if (!reply) {
      client.reset();
      continue;
    }
    if (reply->status == m.status) answered->fetch_add(1);
  }
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int upload_lines = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int uploads = argc > 4 ? std::atoi(argv[4]) : 300;
  const fs::path work = fs::temp_directory_path() /
                        ("soak_" + std::to_string(::getpid()));
  fs::create_directories(work);

  PrinterSimulatorProcess printer;
  if (!printer.Started()) {
    Fail("the printer simulator did not start");
    return 1;
  }
  Service service;

  // 1. Requests while an upload runs.
  const std::string big = GCode(upload_lines, 0);
  auto started = Clock::now();
  bool big_whole = false;
  std::thread upload([&] {
    big_whole = UploadWhole(service, printer, work / "big.gcode", big);
  });
  std::atomic<long> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    const int share = requests / connections + (c < requests % connections ? 1 : 0);
    clients.emplace_back(Client, std::cref(service), share, c, &answered);
  }
  for (std::thread& t : clients) t.join();
  const double requests_seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  upload.join();
  const double upload_seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("load: %ld of %d requests answered as expected over %d "
              "connections in %.1f s; %d-line upload %s in %.1f s\n",
              answered.load(), requests, connections, requests_seconds,
              upload_lines, big_whole ? "byte-exact" : "NOT INTACT",
              upload_seconds);
  if (answered.load() != requests) Fail("requests went unanswered");
  if (!big_whole) Fail("the upload under load did not land intact");

  // 2. Uploads in a row; the first one sets the baseline.
  int whole = 0;
  long fds0 = 0, threads0 = 0, rss0 = 0;
  started = Clock::now();
  for (int i = 0; i < uploads; ++i) {
    if (UploadWhole(service, printer, work / "row.gcode", GCode(200, i + 1))) ++whole;
    if (i == 0) {
      Settle();
      fds0 = OpenDescriptors();
      threads0 = ProcStatus("Threads");
      rss0 = ProcStatus("VmRSS");
    }
  }
  Settle();
  const long fds = OpenDescriptors(), threads = ProcStatus("Threads"),
             rss = ProcStatus("VmRSS");
  std::printf("row: %d of %d uploads byte-exact in %.1f s; after the first "
              "and the last: fds %ld -> %ld, threads %ld -> %ld, RSS %ld -> "
              "%ld KiB\n",
              whole, uploads,
              std::chrono::duration<double>(Clock::now() - started).count(),
              fds0, fds, threads0, threads, rss0, rss);
  if (whole != uploads) Fail("uploads in a row did not all land intact");
  if (fds != fds0) Fail("descriptors leaked");
  if (threads != threads0) Fail("threads leaked");
  if (rss > rss0 + 4096) Fail("resident memory grew");
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace printer_link

int main(int argc, char** argv) { return printer_link::Main(argc, argv); }
