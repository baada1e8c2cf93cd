/*
 * Answers a request in fixed steps: a "*" target gets 400, a path that differs from its canonical
 * form gets a redirect unless the method is CONNECT, and the rest goes to a handler found by
 * scanning routes_. The scan takes no lock, so registration has to be over before requests are
 * served.
 */
#include "src/router.h"

#include "src/url_path.h"

namespace printer_link {

namespace {

// Makes text fit for a double-quoted attribute: `a&b` becomes `a&amp;b`.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.SetHeader("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  if (r.method != "CONNECT") {
    std::string canonical = CanonicalPath(r.path);
    if (canonical != r.path) {
      std::string location = EscapePath(canonical);
      // An empty query leaves no "?" behind: "//x?" redirects to "/x".
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.SetHeader("Location", location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.SetHeader("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(301);
      if (r.method == "GET") {
        w.Write("<a href=\"" + HtmlEscape(location) +
                "\">Moved Permanently</a>.\n");
      }
      return;
    }
  }
  // "/" is only remembered during the scan, so an exact match wins wherever it was registered. Of
  // two equal paths the first one runs, but of two "/" entries the last.
  const Handler* catch_all = nullptr;
  for (const auto& [path, handler] : routes_) {
    if (path == "/") {
      catch_all = &handler;
    } else if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  if (catch_all != nullptr) {
    (*catch_all)(w, r);
  } else {
    w.WriteHeader(404);
    w.Write("404 Not Found\n");
  }
}

}  // namespace printer_link
