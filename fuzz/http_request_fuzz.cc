// Whole requests through the server's parsing, validation and browser guard:
// the bytes go to a real server on a loopback port of its own, and whatever
// comes back must be well-formed responses, with the handler reached only by
// requests the guard lets through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "src/http_server.h"

namespace {

std::atomic<int> handled{0};

printer_link::HttpServer& Server() {
  static printer_link::HttpServer* server = [] {
    // Never a real handler: a fuzzed target must not reach a printer port.
    auto* s = new printer_link::HttpServer(
        [](printer_link::ResponseWriter& w, const printer_link::Request& r) {
          handled.fetch_add(1);
          w.Write(r.path);
        });
    if (!s->Listen(0)) std::abort();
    std::thread([s] { s->Serve(); }).detach();
    return s;
  }();
  return *server;
}

// Sends `bytes`, ends the sending side and reads until the server closes.
std::string Exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Server().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::string reply;
  char buf[65536];
  std::size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == bytes.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    // Only a hung server waits this long: every input ends in a close.
    if (::poll(&p, 1, 10000) <= 0) std::abort();
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    } else if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed after an error answer
      sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return reply;
}

// The first response in `reply`, if any, starts with an HTTP/1.x status
// line of a three-digit status and has a whole head. (Later ones are not
// split apart: a HEAD answer announces a body it does not carry.)
void CheckResponses(std::string_view reply) {
  if (reply.empty()) return;
  if (!(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "))) {
    std::abort();
  }
  if (reply.find("\r\n\r\n") == std::string_view::npos) std::abort();
  const int status = std::atoi(std::string(reply.substr(9, 3)).c_str());
  if (status < 100 || status > 999) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const int before = handled.load();
  std::string reply = Exchange(input);
  CheckResponses(reply);
  // A lone request that names a foreign origin never reaches the handler.
  const std::size_t origin = input.find("\r\nOrigin: http://evil.example\r\n");
  const std::size_t end = input.find("\r\n\r\n");
  if (origin != std::string_view::npos && end != std::string_view::npos &&
      origin < end && end == input.rfind("\r\n\r\n") &&
      handled.load() != before) {
    std::abort();
  }
  return 0;
}
