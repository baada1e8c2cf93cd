// The least a server can do before its first answer, as a yardstick for the
// service's start-up: listen on 127.0.0.1:8000, accept one connection, read
// its request, answer an empty 404 and exit. Plain C calls only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    return 1;
  }
  int client = accept(fd, nullptr, nullptr);
  char request[4096];
  if (client < 0 || read(client, request, sizeof request) <= 0) return 1;
  static const char kAnswer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  if (write(client, kAnswer, sizeof kAnswer - 1) < 0) return 1;
  close(client);
  return 0;
}
