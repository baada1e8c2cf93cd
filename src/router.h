// Routes a request to the handler registered for its exact path, after the
// checks every route shares: "*" targets, non-canonical paths.
#ifndef PRINTER_LINK_SRC_ROUTER_H_
#define PRINTER_LINK_SRC_ROUTER_H_

#include <string>
#include <utility>
#include <vector>

#include "src/http_types.h"

namespace printer_link {

class Router {
 public:
  // Registers `handler` for `path`. "/" is the catch-all: it serves every path
  // that no other registration matches exactly. Only called before serving.
  void Handle(std::string path, Handler handler);

  // Answers 400 for a "*" target, 301 to the canonical path for a
  // non-canonical one, else runs the matching handler.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_ROUTER_H_
