// The server's own decision on a request it has read, before any handler
// runs: refuse it (400, 403, 431) or pass it on, and whether the connection
// goes on afterwards. Plain types only, so that it runs without a socket or
// the HTTP library.
#ifndef PRINTER_LINK_SRC_REQUEST_CHECK_H_
#define PRINTER_LINK_SRC_REQUEST_CHECK_H_

#include <string_view>
#include <vector>

#include "src/http_types.h"

namespace printer_link {

// How reading one request ended, when the client stayed to hear.
enum class ReadOutcome {
  kRequest,     // a whole request, body included
  kBadRequest,  // malformed, or a body framing the server cannot read
  kTooLarge,    // the header block, or a field in it or in a trailer, is too large
};

// The parts of a parsed request head the checks look at, as received.
struct RequestHead {
  std::string_view method = {};
  std::string_view target = {};
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;  // what the version and Connection field ask for
  std::vector<std::string_view> hosts = {};  // every Host value
  std::vector<std::string_view> origins = {};
  std::vector<std::string_view> fetch_sites = {};  // Sec-Fetch-Site
};

// What the server does with one request.
struct RequestCheck {
  // 0 when the handler answers `request`; otherwise the status of the
  // server's own answer, which carries `refusal_body`.
  int refusal = 0;
  std::string_view refusal_body;
  unsigned version = 11;    // of the answer
  Request request;          // the handler's view (refusal == 0)
  bool keep_alive = false;  // another request may follow on the connection
  bool linger = false;      // take in what the client still sends, then close
};

// Whether the Transfer-Encoding fields `values` (each as received) frame a
// body the server can read: the codings, listed across all of them, end
// with "chunked", which appears once and without parameters. With anything
// else ("chunked;x=1", another last coding, a malformed list) a body could be
// taken for the next request, so such a request is refused as malformed.
bool IsChunkedFraming(const std::vector<std::string_view>& values);

// Whether a request's head block (request line to the empty line) continues
// a field on a further line (obs-fold). Such a request is refused as
// malformed: unfolded by one reader and not by another, a field such as
// Transfer-Encoding would frame the body in two ways.
bool HasLineFolding(std::string_view head_block);

// Decides on a request from how reading it ended and its head.
// Refused with 431 and closed: a head, or a trailer field, over its limit.
// Refused with 400 and closed: a malformed request, an HTTP/1.1 request
// without exactly one Host, an HTTP/1.0 one with several, a target
// ParseRequestTarget refuses. Refused with 403: what IsRequestAllowed
// refuses; the connection stays as the client asked. Both closing refusals
// linger.
RequestCheck CheckRequest(ReadOutcome outcome, const RequestHead& head);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_REQUEST_CHECK_H_
