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
  v.refusal_body = body;
  v.version = 11;
  v.keep_alive = false;
  v.linger = true;
  return v;
}

}  // namespace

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
  if (!IsRequestAllowed(guard)) {
    v.refusal = 403;
    v.refusal_body = "403 Forbidden";
  }
  return v;
}

}  // namespace printer_link
