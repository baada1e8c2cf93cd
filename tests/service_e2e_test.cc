// The real binary end to end: start-up, the catalogue message, the answers
// every route shares, the stop, and a port that is already taken. Each test
// runs the binary in a network namespace of its own, where port 8000 is free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/pty_peer.h"
#include "tests/raw_http_client.h"
#include "tests/service_process.h"

namespace printer_link {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kServicePort = 8000;

class ServiceE2eTest : public ::testing::Test {
 protected:
  ServiceE2eTest() {
    char pattern[] = "/tmp/service_e2e_XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~ServiceE2eTest() override { fs::remove_all(dir_); }

  void SetUp() override {
    if (!network_.ok()) {
      GTEST_SKIP() << "no network namespace (needs root): " << network_.error();
    }
  }

  void InstallCatalogue() {
    fs::create_directories(dir_ / "resources");
    fs::copy_file(fs::path(PRINTER_LINK_SOURCE_DIR) / "resources" /
                      "program_messages.json",
                  dir_ / "resources" / "program_messages.json");
  }

  void WriteCatalogue(const std::string& text) {
    fs::create_directories(dir_ / "resources");
    std::ofstream(dir_ / "resources" / "program_messages.json") << text;
  }

  std::unique_ptr<ServiceProcess> StartService() {
    auto service = ServiceProcess::Start(network_, dir_.string());
    EXPECT_NE(service, nullptr);
    return service;
  }

  // Connects, waiting for the service to listen.
  RawHttpClient Connect(const char* address = "127.0.0.1") {
    auto client = network_.Connect(kServicePort, address);
    EXPECT_TRUE(client.has_value()) << "service does not listen on " << address;
    return client ? std::move(*client) : RawHttpClient(-1);
  }

  // Sends /stopserver and expects the connection to close unanswered and
  // the process to exit with status 0.
  void Stop(ServiceProcess& service) {
    RawHttpClient client = Connect();
    ASSERT_TRUE(client.Send(SimpleRequest("GET", "/stopserver")));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.pending(), "");
    EXPECT_EQ(service.WaitExit(), 0);
  }

  IsolatedNetwork network_;
  fs::path dir_;
};

TEST_F(ServiceE2eTest, ServesUntilStopped) {
  InstallCatalogue();
  auto service = StartService();
  ASSERT_NE(service, nullptr);

  RawHttpClient client = Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
  auto missing = client.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing->body, "There's nothing here.");
  EXPECT_EQ(*missing->Header("Content-Length"), "21");
  EXPECT_EQ(*missing->Header("Content-Type"), "text/plain; charset=utf-8");

  // Same connection: /stopserver/ is not the stop route.
  ASSERT_TRUE(client.Send(SimpleRequest("POST", "/stopserver/")));
  auto not_stop = client.Read();
  ASSERT_TRUE(not_stop);
  EXPECT_EQ(not_stop->status, 404);

  ASSERT_TRUE(client.Send(SimpleRequest("PUT", "/cancelfiletransfer")));
  auto cancel = client.Read();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(*cancel->Header("Content-Length"), "0");
  EXPECT_EQ(*cancel->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(cancel->body, "");

  ASSERT_TRUE(client.Send(SimpleRequest("GET", "//getavailableprinters")));
  auto moved = client.Read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(*moved->Header("Location"), "/getavailableprinters");

  ASSERT_TRUE(client.Send(
      "GET / HTTP/1.1\r\nHost: rebound.example:8000\r\n\r\n"));
  auto refused = client.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // The IPv6 loopback serves as well.
  RawHttpClient v6 = Connect("::1");
  ASSERT_TRUE(v6.Send("GET / HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n"));
  auto over_v6 = v6.Read();
  ASSERT_TRUE(over_v6);
  EXPECT_EQ(over_v6->status, 404);

  Stop(*service);
  EXPECT_TRUE(client.WaitClosed());  // idle connections close with the stop
  EXPECT_EQ(service->Out(), "");
  EXPECT_EQ(service->Err(), "");
}

TEST_F(ServiceE2eTest, CatalogueProblemsNeverStopStartUp) {
  struct Case {
    const char* name;
    std::optional<std::string> catalogue;
    const char* err;
  } cases[] = {
      {"missing", std::nullopt, "program_messages.json could not be found."},
      {"empty", "", ""},
      {"not JSON", "{\"PE0\": ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "resources");
    if (c.catalogue) WriteCatalogue(*c.catalogue);
    auto service = StartService();
    ASSERT_NE(service, nullptr);
    RawHttpClient client = Connect();
    ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    Stop(*service);
    EXPECT_EQ(service->Err(), c.err);
    EXPECT_EQ(service->Out(), "");
  }
}

TEST_F(ServiceE2eTest, PortInUseEndsAtOnceAndQuietly) {
  InstallCatalogue();
  int holder = -1;
  network_.Run([&] {
    holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kServicePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(holder, 1) != 0) {
      close(holder);
      holder = -1;
    }
  });
  ASSERT_GE(holder, 0);

  auto service = StartService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->WaitExit(), 0);
  EXPECT_EQ(service->Out(), "");
  EXPECT_EQ(service->Err(), "");
  close(holder);
}

TEST_F(ServiceE2eTest, WithoutIpv6ServesOnIpv4Alone) {
  InstallCatalogue();
  bool disabled = false;
  network_.Run([&] {
    std::ofstream knob("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    disabled = static_cast<bool>(knob << "1" << std::flush);
  });
  if (!disabled) GTEST_SKIP() << "cannot switch IPv6 off in the namespace";

  auto service = StartService();
  ASSERT_NE(service, nullptr);
  RawHttpClient client = Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  // IPv6 was really off: nothing answers on ::1.
  EXPECT_FALSE(network_.Connect(kServicePort, "::1", std::chrono::milliseconds(50)));
  Stop(*service);
}

TEST_F(ServiceE2eTest, StopCutsOffARunningUpload) {
  InstallCatalogue();
  fs::path gcode = dir_ / "part.gcode";
  std::ofstream(gcode) << "G28\nG1 X10\n";
  PtyPeer printer;  // answers nothing: the upload waits on its first reply
  auto service = StartService();
  ASSERT_NE(service, nullptr);

  const std::string port = ServicePortName(printer.Path());
  ASSERT_NE(port, "");
  RawHttpClient upload = Connect();
  ASSERT_TRUE(upload.Send(SimpleRequest(
      "GET", "/usbtransferfile?filepath=" + gcode.string() +
                 "&portname=" + port)));
  ASSERT_TRUE(printer.ReadLine().has_value()) << "the upload never spoke";

  Stop(*service);
  EXPECT_TRUE(upload.WaitClosed());
  EXPECT_EQ(upload.pending(), "");  // no answer for the cut-off upload
  EXPECT_EQ(service->Out(), "");
  EXPECT_EQ(service->Err(), "");
}

}  // namespace
}  // namespace printer_link
