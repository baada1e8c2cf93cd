// Many clients at once that hold on to the service's descriptors: each
// connects, sends an opening (part of a head, or a head whose body never
// comes whole), then one more byte now and then, and, when the service
// closes it, may connect again at once. All of them run on one thread.
#ifndef PRINTER_LINK_TESTS_CLIENT_FLOOD_H_
#define PRINTER_LINK_TESTS_CLIENT_FLOOD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/service_process.h"

namespace printer_link {

class ClientFlood {
 public:
  struct Options {
    int clients = 0;
    std::string opening;
    // Each open client sends one byte ('a') this often; 0: never.
    std::chrono::milliseconds trickle{0};
    // A client the service closed connects again at once.
    bool reconnect = false;
  };

  // Starts the clients against 127.0.0.1:`port` inside `network`.
  ClientFlood(const IsolatedNetwork& network, std::uint16_t port, Options options);
  // Stops and closes every client.
  ~ClientFlood();
  ClientFlood(const ClientFlood&) = delete;
  ClientFlood& operator=(const ClientFlood&) = delete;

  // Clients that have sent their opening and are still open.
  int open() const { return open_.load(); }
  // Connections the service has closed so far.
  long closed() const { return closed_.load(); }

 private:
  void Run(std::uint16_t port);

  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TESTS_CLIENT_FLOOD_H_
