// Measures the HTTP server on a loopback port: the time per request on one
// persistent connection, and that a large request body costs no memory (the
// server discards bodies as they stream in).
//
//   http_server_bench [requests=20000] [body_megabytes=512]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "src/http_server.h"
#include "tests/raw_http_client.h"

namespace printer_link {
namespace {

using Clock = std::chrono::steady_clock;

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so the difference of
// two calls shows only growth beyond the earlier peak.
long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Server and client share this process, so the memory figure covers both. Listen comes before the
// serving thread starts, so the port is known when the client connects.
int Run(int requests, int body_megabytes) {
  HttpServer server([](ResponseWriter&, const Request&) {});
  if (!server.Listen(0)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::thread serving([&server] { server.Serve(); });

  std::optional<RawHttpClient> client = RawHttpClient::Connect(server.port());
  if (!client) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }

  // Each request waits for the previous response, so the result is round-trip time and not
  // pipelined throughput.
  const std::string request = SimpleRequest("GET", "/cancelfiletransfer");
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (!client->Send(request) || !client->Read()) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d sequential requests on one connection: %.1f us each\n",
              requests, seconds / requests * 1e6);

  // One 1 MiB chunk is sent again and again. It is filled before the baseline is read, so its own
  // pages don't count as growth.
  std::string chunk(1 << 20, 'x');
  long rss_before = PeakRssKib();
  // The cast comes before the shift because 2048 << 20 is 2^31, too large for an int. The default
  // 512 announces 536870912 bytes, exactly what 512 chunks deliver.
  std::string head = "POST /usbtransferfile HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Length: " +
                     std::to_string(static_cast<long long>(body_megabytes) << 20) +
                     "\r\n\r\n";
  start = Clock::now();
  bool sent = client->Send(head);
  for (int i = 0; sent && i < body_megabytes; ++i) sent = client->Send(chunk);
  if (!sent || !client->Read()) {
    std::fprintf(stderr, "large body failed\n");
    return 1;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d MiB body: %.2f s (%.0f MiB/s), peak RSS grew %ld KiB\n",
              body_megabytes, seconds, body_megabytes / seconds,
              PeakRssKib() - rss_before);

  // The serving thread uses server by reference, so it is joined before server goes out of scope.
  client.reset();
  server.Shutdown();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace printer_link

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  int body_megabytes = argc > 2 ? std::atoi(argv[2]) : 512;
  return printer_link::Run(requests, body_megabytes);
}
