// A bare TCP client for HTTP tests: sends bytes as given and reads responses
// byte for byte, so that tests see exactly what a server wrote.
#ifndef PRINTER_LINK_TESTS_RAW_HTTP_CLIENT_H_
#define PRINTER_LINK_TESTS_RAW_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace printer_link {

struct RawResponse {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The value of header `name` (case-insensitive), or null.
  const std::string* Header(std::string_view name) const;
};

class RawHttpClient {
 public:
  // Takes ownership of a connected socket.
  explicit RawHttpClient(int fd);
  ~RawHttpClient();
  RawHttpClient(RawHttpClient&& other) noexcept;
  RawHttpClient& operator=(RawHttpClient&& other) noexcept;
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Connects to `address` ("127.0.0.1" or "::1") at `port`; nothing when
  // the connection is refused.
  static std::optional<RawHttpClient> Connect(std::uint16_t port,
                                              const char* address = "127.0.0.1");

  // Sends all of `bytes`; false when the peer has gone.
  bool Send(std::string_view bytes);

  // Reads one response. Its body is framed by Content-Length, or read to
  // the end of the stream without one; `head_request` and 1xx, 204 and 304
  // answers read no body. Nothing
  // when the stream ends or `limit` passes before a whole response (the
  // limit only keeps a broken server from hanging the test).
  std::optional<RawResponse> Read(
      bool head_request = false,
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // True when the server closes the connection (end of stream or reset)
  // before `limit` passes, with no further byte.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Bytes received but not yet taken by Read().
  const std::string& pending() const { return pending_; }

  int fd() const { return fd_; }

 private:
  // Waits for bytes until `deadline` and appends what one receive gives to
  // pending_: their count, 0 at end of stream, -1 with errno on an error or
  // (ETIMEDOUT) at the deadline.
  std::ptrdiff_t Receive(std::chrono::steady_clock::time_point deadline);

  // Reads more bytes into pending_; false at end of stream, error or limit.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string pending_;
};

// "GET <target> HTTP/1.1" with "Host: localhost" and `extra` header lines
// (each ending in "\r\n").
std::string SimpleRequest(std::string_view method, std::string_view target,
                          std::string_view extra = "");

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_RAW_HTTP_CLIENT_H_
