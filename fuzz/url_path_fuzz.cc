// Path canonicalisation and the redirect to it: the canonical form is a fixed
// point, and following a redirect lands on a path that is served without a
// second one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/http_types.h"
#include "src/router.h"
#include "src/url_path.h"

namespace {

using printer_link::Request;
using printer_link::ResponseWriter;

// Built on the first call and kept for the life of the process, so every input meets the same two
// routes without registering them again.
const printer_link::Router& TestRouter() {
  static const printer_link::Router* router = [] {
    auto* r = new printer_link::Router;
    r->Handle("/", [](ResponseWriter& w, const Request&) { w.Write("page"); });
    r->Handle("/json", [](ResponseWriter& w, const Request&) { w.Write("{}"); });
    return r;
  }();
  return *router;
}

void CheckCanonical(const std::string& path) {
  if (path.empty() || path.front() != '/') std::abort();
  if (path.find("//") != std::string::npos) std::abort();
  std::string_view rest = path;
  // Each pass starts at a slash, which the first check guarantees for the first one. For "/a/.."
  // the passes see "a" and then ".."; without a further slash, find returns npos and substr takes
  // the rest.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::string_view element = rest.substr(0, rest.find('/'));
    if (element == "." || element == "..") std::abort();
    rest.remove_prefix(element.size());
  }
  if (printer_link::CanonicalPath(path) != path) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Runs on the raw bytes before any parsing, so inputs that ParseRequestTarget refuses are
  // covered too.
  CheckCanonical(printer_link::CanonicalPath(input));

  Request request;
  request.method = "GET";
  request.version = 11;
  std::string authority;
  if (!printer_link::ParseRequestTarget("GET", input, &request, &authority)) {
    return 0;
  }
  ResponseWriter w;
  TestRouter().ServeHTTP(w, request);
  // Only a 301 has a target to follow; other statuses end the run.
  if (w.status() != 301) return 0;

  const std::string* location = w.Header("Location");
  if (location == nullptr) std::abort();
  Request next;
  next.method = "GET";
  next.version = 11;
  if (!printer_link::ParseRequestTarget("GET", *location, &next, &authority)) {
    std::abort();  // the server sent a target it would refuse itself
  }
  CheckCanonical(next.path);
  // The redirect may change only the spelling of the path: it must name the canonical form of the
  // first one and carry the query over byte for byte.
  if (next.path != printer_link::CanonicalPath(request.path) ||
      next.raw_query != request.raw_query) {
    std::abort();
  }
  ResponseWriter again;
  TestRouter().ServeHTTP(again, next);
  if (again.status() == 301) std::abort();  // a redirect loop
  return 0;
}
