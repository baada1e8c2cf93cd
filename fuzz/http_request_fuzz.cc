// Whole requests through the server's parsing, validation and browser guard.
// First in memory: the request reader must read the bytes the same way
// whether they come at once or in pieces, and never take more than it is
// offered. Then through the server: the bytes go to a real server on a
// loopback port of its own, and whatever comes back must be well-formed
// responses, with the handler reached only by requests the guard lets
// through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/http_server.h"
#include "src/request_reader.h"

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

// Makes `call` again while a signal interrupts it: libFuzzer's alarm, which
// times each input, comes every 601 s by default.
template <class Call>
auto Uninterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Waits for `events` on `fd`; only a hung server waits this long: every
// input ends in a close.
short Await(int fd, short events) {
  pollfd p{fd, events, 0};
  if (Uninterrupted([&] { return ::poll(&p, 1, 10000); }) <= 0) std::abort();
  return p.revents;
}

// Sends `bytes`, ends the sending side and reads until the server closes.
std::string Exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Server().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on by itself.
    int error = 0;
    socklen_t size = sizeof error;
    if (errno != EINTR || !(Await(fd, POLLOUT) & POLLOUT) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      std::abort();
    }
  }
  std::string reply;
  char buf[65536];
  std::size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == bytes.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    const short revents = Await(fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)));
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = Uninterrupted([&] { return ::recv(fd, buf, sizeof buf, 0); });
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    } else if (revents & POLLOUT) {
      const ssize_t n = Uninterrupted([&] {
        return ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      });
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

struct Step {
  printer_link::RequestReader::Stage stage;
  printer_link::ReadOutcome outcome;
  std::size_t taken;
  bool operator==(const Step&) const = default;
};

// Reads the requests in `input` one after another, offering the bytes a
// connection has received in pieces of at most `piece`: what each request
// ended in and how many bytes it took.
std::vector<Step> ReadAll(std::string_view input, std::size_t piece) {
  using Stage = printer_link::RequestReader::Stage;
  std::vector<Step> steps;
  std::size_t start = 0;
  std::size_t received = std::min(input.size(), piece);
  for (;;) {
    printer_link::RequestReader reader;
    std::size_t taken = 0;
    while (reader.stage() != Stage::kDone) {
      const std::string_view offered =
          input.substr(start + taken, received - start - taken);
      const std::size_t n = reader.Take(offered);
      if (n > offered.size()) std::abort();
      taken += n;
      if (n > 0) continue;
      if (received == input.size()) break;
      received = std::min(input.size(), received + piece);
    }
    steps.push_back({reader.stage(), reader.outcome(), taken});
    start += taken;
    if (reader.stage() != Stage::kDone ||
        reader.outcome() != printer_link::ReadOutcome::kRequest) {
      return steps;
    }
    (void)reader.head();  // the head of a whole request is readable
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // How the bytes are cut must not change how they are read, but where a
  // head failed or is not yet whole, what was taken of it may differ. A
  // head that shows itself malformed before its end when read at once is,
  // read in pieces, judged when its end comes: until then it waits as any
  // part of a head does.
  using Stage = printer_link::RequestReader::Stage;
  const std::size_t piece = size == 0 ? 1 : data[0] % 64 + 1;
  std::vector<Step> whole = ReadAll(input, input.size() + 1);
  std::vector<Step> pieces = ReadAll(input, piece);
  const bool same_requests = whole.size() == pieces.size() &&
      std::equal(whole.begin(), whole.end() - 1, pieces.begin());
  const Step& last = whole.back();
  const Step& last_in_pieces = pieces.back();
  const bool same_end = last.stage == last_in_pieces.stage &&
                        last.outcome == last_in_pieces.outcome;
  const bool judged_at_its_end = last.stage == Stage::kDone &&
                                 last.outcome != printer_link::ReadOutcome::kRequest &&
                                 last_in_pieces.stage == Stage::kHead;
  if (!same_requests || !(same_end || judged_at_its_end)) std::abort();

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
