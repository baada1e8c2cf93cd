// Which requests may reach a handler at all. The service has no login yet
// moves a printer and reads local files, so it only serves the local host's
// own programs: a web page of a remote site that a local browser shows must
// not reach it, neither directly nor through a DNS name rebound to loopback.
#ifndef PRINTER_LINK_SRC_REQUEST_GUARD_H_
#define PRINTER_LINK_SRC_REQUEST_GUARD_H_

#include <optional>
#include <string_view>
#include <vector>

namespace printer_link {

// The header values the guard looks at, as received (a header that came
// several times gives several values).
struct GuardInput {
  std::optional<std::string_view> host;      // Host; absent when not sent
  std::optional<std::string_view> authority; // host of an absolute target
  std::vector<std::string_view> origins;     // Origin
  std::vector<std::string_view> fetch_sites; // Sec-Fetch-Site
};

// True when `host` ("name" or "name:port") names the loopback host:
// localhost, 127.0.0.1 or [::1], in any letter case.
bool IsLoopbackHost(std::string_view host);

// True when the request may be served; false means "403 Forbidden". Refused
// are: a Host or absolute-target authority that is not a loopback name; an
// Origin "null" or an http/https Origin on another host; "Sec-Fetch-Site:
// cross-site" without an Origin. Origins of other schemes (file:, app
// schemes) pass. A request without Host, Origin and Sec-Fetch-Site passes.
bool IsRequestAllowed(const GuardInput& input);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_REQUEST_GUARD_H_
