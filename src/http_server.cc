// PLACEHOLDER: replaced by the HTTP work.
#include "src/http_server.h"
namespace printer_link {
struct HttpServer::Impl { Handler handler; };
HttpServer::HttpServer(Handler handler) : impl_(new Impl{std::move(handler)}) {}
HttpServer::~HttpServer() = default;
bool HttpServer::Listen(std::uint16_t) { return false; }
std::uint16_t HttpServer::port() const { return 0; }
void HttpServer::Serve() {}
void HttpServer::Shutdown() {}
}  // namespace printer_link
