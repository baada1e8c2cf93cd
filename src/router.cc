// PLACEHOLDER: replaced by the HTTP work.
#include "src/router.h"
namespace printer_link {
void Router::Handle(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }
void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  for (const auto& [p, h] : routes_) if (p == r.path) { h(w, r); return; }
  for (const auto& [p, h] : routes_) if (p == "/") { h(w, r); return; }
}
}  // namespace printer_link
