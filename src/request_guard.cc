/*
 * Refuses a request when its host, its authority or an http(s) origin names anything but the
 * loopback host. IsRequestAllowed runs the checks in turn and stops at the first failure; an input
 * that is absent is not checked. IsLoopbackHost judges all three kinds of name, ignoring case and
 * outer blanks.
 */
#include "src/request_guard.h"

#include <cctype>
#include <string>

namespace printer_link {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsAllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsAllowedOrigin(std::string_view origin) {
  origin = TrimBlanks(origin);
  std::size_t colon = origin.find("://");
  if (colon == std::string_view::npos) return false;  // "null" and garbage
  std::string scheme = Lower(origin.substr(0, colon));
  if (scheme != "http" && scheme != "https") return true;  // local app pages
  return IsLoopbackHost(origin.substr(colon + 3));
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  host = TrimBlanks(host);
  std::string_view name = host;
  std::size_t port_colon = host.rfind(':');
  // A "]" after the last colon means that the colon belongs to an IPv6 address: "[::1]" has no
  // port, while "[::1]:8000" is cut into "[::1]" and "8000".
  if (port_colon != std::string_view::npos &&
      host.find(']', port_colon) == std::string_view::npos) {
    name = host.substr(0, port_colon);
    if (!IsAllDigits(host.substr(port_colon + 1))) return false;
  }
  std::string lower = Lower(name);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

bool IsRequestAllowed(const GuardInput& input) {
  if (input.host && !IsLoopbackHost(*input.host)) return false;
  if (input.authority && !IsLoopbackHost(*input.authority)) return false;
  for (std::string_view origin : input.origins) {
    if (!IsAllowedOrigin(origin)) return false;
  }
  // Origin values take precedence: fetch_sites is consulted only when there are none.
  if (input.origins.empty()) {
    for (std::string_view site : input.fetch_sites) {
      if (Lower(TrimBlanks(site)) == "cross-site") return false;
    }
  }
  return true;
}

}  // namespace printer_link
