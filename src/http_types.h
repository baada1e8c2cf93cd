// The request and response as handlers see them: plain types of our own, so
// that handlers and their tests never touch the HTTP library.
#ifndef PRINTER_LINK_SRC_HTTP_TYPES_H_
#define PRINTER_LINK_SRC_HTTP_TYPES_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace printer_link {

// Decoded query pairs in the order they came.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request-target as sent
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // what follows the first "?", as sent
  bool has_query = false; // the target holds a "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  QueryValues query;      // raw_query split and decoded

  // The first value of `key` (case-sensitive), or empty text when absent.
  std::string QueryValue(std::string_view key) const;
};

// Collects a handler's answer; the server sends it when the handler returns.
class ResponseWriter {
 public:
  // Sets header `name` (replacing an earlier value of the same name).
  void SetHeader(std::string_view name, std::string_view value);

  // Sets the status; only the first call counts. 200 when never called.
  void WriteHeader(int status);

  // Appends `bytes` to the body.
  void Write(std::string_view bytes);

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_;
  }
  // The value of header `name` (case-insensitive), or null.
  const std::string* Header(std::string_view name) const;
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// Serves one request.
using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_HTTP_TYPES_H_
