/*
 * Turns the outcome of reading a request, and its head, into one verdict. CheckRequest settles
 * read failures first, then the shape of the head, and asks IsRequestAllowed only about a
 * well-formed request, so a request with several faults gets the earliest refusal.
 * IsChunkedFraming and HasLineFolding are separate checks on raw header text, which CheckRequest
 * does not call.
 */
#include "src/request_check.h"

#include <string>

#include "src/request_guard.h"
#include "src/url_path.h"

namespace printer_link {

namespace {

// A refusal that closes the connection. Its answer is HTTP/1.1 whatever the
// request said, as a malformed request's version cannot be trusted.
RequestCheck Refuse(int status, std::string_view body) {
  RequestCheck v;
  v.refusal = status;
  // The verdict keeps a view of `body`, not a copy, so callers must pass text that outlives it,
  // such as a literal.
  v.refusal_body = body;
  v.version = 11;
  v.keep_alive = false;
  v.linger = true;
  return v;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsChunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  if (coding.size() != kChunked.size()) return false;
  for (std::size_t i = 0; i < coding.size(); ++i) {
    // Setting bit 0x20 turns "C" (0x43) into "c" (0x63). The letters of kChunked have that bit
    // already, so only their two cases match.
    if ((coding[i] | 0x20) != kChunked[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool IsChunkedFraming(const std::vector<std::string_view>& values) {
  int chunked = 0;
  bool last_is_chunked = false;
  for (std::string_view value : values) {
    // The bound includes size() so that the text after the last comma is visited even when it is
    // empty; start then becomes size() + 1 and the loop ends.
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view coding =
          TrimBlanks(value.substr(start, comma - start));
      start = comma + 1;
      // Skipping leaves last_is_chunked as it was, so "chunked," still ends with "chunked".
      if (coding.empty()) continue;  // a list may hold empty elements
      if (!IsToken(coding)) return false;
      last_is_chunked = IsChunked(coding);
      if (last_is_chunked) ++chunked;
    }
  }
  return last_is_chunked && chunked == 1;
}

bool HasLineFolding(std::string_view head_block) {
  return head_block.find("\n ") != std::string_view::npos ||
         head_block.find("\n\t") != std::string_view::npos;
}

RequestCheck CheckRequest(ReadOutcome outcome, const RequestHead& head) {
  if (outcome == ReadOutcome::kTooLarge) {
    return Refuse(431, "431 Request Header Fields Too Large");
  }
  RequestCheck v;
  v.request.method = std::string(head.method);
  v.request.version = head.version;
  std::string authority;
  const bool well_formed =
      outcome == ReadOutcome::kRequest && head.hosts.size() <= 1 &&
      (head.version < 11 || head.hosts.size() == 1) &&
      ParseRequestTarget(head.method, head.target, &v.request, &authority);
  if (!well_formed) return Refuse(400, "400 Bad Request");

  v.version = head.version == 10 ? 10 : 11;
  v.keep_alive = head.keep_alive;
  GuardInput guard;
  if (!head.hosts.empty()) guard.host = head.hosts.front();
  if (!authority.empty()) guard.authority = authority;
  guard.origins = head.origins;
  guard.fetch_sites = head.fetch_sites;
  // Set on `v` rather than through Refuse: the request was read whole and is well formed, so its
  // own version and keep_alive still hold and linger stays false.
  if (!IsRequestAllowed(guard)) {
    v.refusal = 403;
    v.refusal_body = "403 Forbidden";
  }
  return v;
}

}  // namespace printer_link
