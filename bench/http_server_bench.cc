// Measures the HTTP server on a loopback port: the time per request on one
// persistent connection, and that a large request body costs no memory (the
// server discards bodies as they stream in).
//
//   http_server_bench [requests=20000] [body_megabytes=512]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "src/http_server.h"

namespace printer_link {
namespace {

using Clock = std::chrono::steady_clock;

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response with an empty body (its header block only).
bool ReadEmptyResponse(int fd, std::string* pending) {
  char buf[4096];
  std::size_t end;
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<std::size_t>(n));
  }
  pending->erase(0, end + 4);
  return true;
}

int Run(int requests, int body_megabytes) {
  HttpServer server([](ResponseWriter&, const Request&) {});
  if (!server.Listen(0)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::thread serving([&server] { server.Serve(); });

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }

  std::string pending;
  const std::string request =
      "GET /cancelfiletransfer HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (!SendAll(fd, request.data(), request.size()) ||
        !ReadEmptyResponse(fd, &pending)) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d sequential requests on one connection: %.1f us each\n",
              requests, seconds / requests * 1e6);

  std::string chunk(1 << 20, 'x');
  long rss_before = PeakRssKib();
  std::string head = "POST /usbtransferfile HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Length: " +
                     std::to_string(static_cast<long long>(body_megabytes) << 20) +
                     "\r\n\r\n";
  start = Clock::now();
  bool sent = SendAll(fd, head.data(), head.size());
  for (int i = 0; sent && i < body_megabytes; ++i) {
    sent = SendAll(fd, chunk.data(), chunk.size());
  }
  if (!sent || !ReadEmptyResponse(fd, &pending)) {
    std::fprintf(stderr, "large body failed\n");
    return 1;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d MiB body: %.2f s (%.0f MiB/s), peak RSS grew %ld KiB\n",
              body_megabytes, seconds, body_megabytes / seconds,
              PeakRssKib() - rss_before);

  close(fd);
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
