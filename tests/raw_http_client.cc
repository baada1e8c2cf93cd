/*
 * Exchanges HTTP/1.1 messages over a blocking TCP socket, with no checks on the requests it sends.
 * Receive() alone reads the socket and appends to pending_; Read() cuts one response from the
 * front of that buffer and, when the length is known, leaves surplus bytes for the next call. One
 * connection can thus serve several requests, provided Read() is told which answers belong to
 * HEAD. WaitClosed() looks at the same buffer, so earlier leftovers count as well.
 */
#include "tests/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace printer_link {

// Returns the first match, as a pointer into headers that lasts only while they stay unchanged.
// Sizes are compared first because strncasecmp alone would let "Content" match "Content-Length".
const std::string* RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        strncasecmp(k.data(), name.data(), name.size()) == 0) {
      return &v;
    }
  }
  return nullptr;
}

RawHttpClient::RawHttpClient(int fd) : fd_(fd) {}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) close(fd_);
}

RawHttpClient::RawHttpClient(RawHttpClient&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // With -1 here the moved-from client's destructor closes nothing, so the descriptor keeps one
  // owner.
  other.fd_ = -1;
}

RawHttpClient& RawHttpClient::operator=(RawHttpClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

std::optional<RawHttpClient> RawHttpClient::Connect(std::uint16_t port,
                                                    const char* address) {
  sockaddr_storage storage{};
  socklen_t length;
  int family;
  if (std::strchr(address, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return std::nullopt;
    length = sizeof *a;
    family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return std::nullopt;
    length = sizeof *a;
    family = AF_INET;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd);
    return std::nullopt;
  }
  return RawHttpClient(fd);
}

bool RawHttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would by
    // default end the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::ptrdiff_t RawHttpClient::Receive(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline skips the call. Less
    // than a millisecond left truncates to 0 and counts as passed.
    int ready = left.count() <= 0 ? 0 : poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // A poll that times out leaves errno alone; setting it keeps a stale ECONNRESET from
      // misleading WaitClosed().
      errno = ETIMEDOUT;
      return -1;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
}

bool RawHttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
  return Receive(deadline) > 0;
}

std::optional<RawResponse> RawHttpClient::Read(bool head_request,
                                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  // Searching the whole buffer again finds a terminator split across two receives. The single
  // deadline covers head and body together.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  RawResponse response;
  std::size_t line_end = head.find("\r\n");
  response.status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12; a shorter line leaves status 0.
  if (response.status_line.size() >= 12) {
    response.status = std::atoi(response.status_line.c_str() + 9);
  }
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    // A line without a colon is kept whole as the name, with an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // HEAD answers, interim (1xx), 204 and 304 answers have no body.
  if (head_request || response.status / 100 == 1 || response.status == 204 ||
      response.status == 304) {
    return response;
  }

  if (const std::string* length = response.Header("Content-Length")) {
    std::size_t want = std::stoul(*length);
    while (pending_.size() < want) {
      if (!Fill(deadline)) return std::nullopt;
    }
    // With a length of 5 and 8 bytes pending, 3 stay for the next response.
    response.body = pending_.substr(0, want);
    pending_.erase(0, want);
  } else {
    while (Fill(deadline)) {
    }
    response.body = std::move(pending_);
    pending_.clear();
  }
  return response;
}

bool RawHttpClient::WaitClosed(std::chrono::milliseconds limit) {
  std::ptrdiff_t n = Receive(std::chrono::steady_clock::now() + limit);
  // A timeout also gives -1, so errno must tell it from a reset.
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return pending_.empty();
  return false;
}

std::string SimpleRequest(std::string_view method, std::string_view target,
                          std::string_view extra) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  request += "Host: localhost\r\n";
  request.append(extra);
  request += "\r\n";
  return request;
}

}  // namespace printer_link
