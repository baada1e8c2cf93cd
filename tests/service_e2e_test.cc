// The real binary end to end: start-up, the catalogue message, the answers
// every route shares, the stop, a port that is already taken, and clients
// and shortages that must not reach the host's status channel or lock it
// out. Each test runs the binary in a network namespace of its own, where
// port 8000 is free.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client_flood.h"
#include "tests/diagnostic_lines.h"
#include "tests/printer_simulator_process.h"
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

  std::unique_ptr<ServiceProcess> StartService(
      const std::vector<std::string>& prefix = {}) {
    auto service = ServiceProcess::Start(network_, dir_.string(), prefix);
    EXPECT_NE(service, nullptr);
    return service;
  }

  // One GET on a fresh connection; status 0 when it went unanswered.
  RawResponse Get(const std::string& target,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    RawHttpClient client = Connect();
    if (!client.Send(SimpleRequest("GET", target))) return {};
    std::optional<RawResponse> response = client.Read(false, limit);
    return response ? *response : RawResponse{};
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

// Ends `client`'s connection with a reset rather than an orderly close.
void Reset(RawHttpClient client) {
  linger abort{1, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

TEST_F(ServiceE2eTest, ClientsThatResetAreNoServerFault) {
  InstallCatalogue();
  auto service = StartService();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(Get("/").status, 404);  // listening

  // Each round: a burst of clients that reset at once (most before the
  // service accepts them), after a partial request, or after an answer;
  // then an upload that fails with a known code.
  const std::string missing = (dir_ / "no-such.gcode").string();
  std::string want_err;
  for (int round = 0; round < 3; ++round) {
    int connected = 0;
    int answered = 0;
    network_.Run([&] {
      std::vector<RawHttpClient> partial, asked;
      for (int i = 0; i < 120; ++i) {
        auto client = RawHttpClient::Connect(kServicePort);
        if (!client) continue;
        ++connected;
        if (i % 3 == 0) {
          Reset(std::move(*client));
        } else if (i % 3 == 1) {
          client->Send("GET / HTTP/1.1\r\nHost: local");
          partial.push_back(std::move(*client));
        } else {
          client->Send(SimpleRequest("GET", "/"));
          asked.push_back(std::move(*client));
        }
      }
      for (RawHttpClient& client : asked) answered += client.Read().has_value();
      for (auto* clients : {&partial, &asked}) {
        for (RawHttpClient& client : *clients) Reset(std::move(client));
      }
    });
    EXPECT_EQ(connected, 120);
    EXPECT_EQ(answered, 40);
    RawResponse upload =
        Get("/usbtransferfile?filepath=" + missing + "&portname=COM7");
    EXPECT_EQ(upload.status, 200) << "round " << round;
    want_err += "PE2\n";
    EXPECT_EQ(service->Err(), want_err) << "round " << round;
  }
  EXPECT_EQ(Get("/").status, 404);
  Stop(*service);
  EXPECT_EQ(service->Err(), want_err);
  EXPECT_EQ(service->Out(), "");
}

// The service is started with its address space capped near its idle size.
// Under Wine the cap would bind Wine's own loader and reserved ranges, far
// larger than the program, and the sanitizers reserve terabytes of it.
TEST_F(ServiceE2eTest, RunningOutOfMemoryEndsOnlyTheRequestsThatNeedIt) {
  if (UnderWine()) GTEST_SKIP() << "an address-space cap would bind Wine itself";
#ifdef PRINTER_LINK_SANITIZERS
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap";
#endif
  InstallCatalogue();
  PrinterSimulatorProcess printer({"--delay-ms", "1"});
  ASSERT_TRUE(printer.Started());
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "G1 X" + std::to_string(i) + " Y1\n";
  std::ofstream(dir_ / "part.gcode", std::ios::binary) << text;
  // About 14 MiB idle; 64 MiB leaves room for the upload and a few
  // requests, not for 50 at a time that each hold a megabyte.
  auto service = StartService({"prlimit", "--as=67108864"});
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(Get("/").status, 404);

  RawResponse upload;
  std::thread uploading([&] {
    upload = Get("/usbtransferfile?filepath=" + (dir_ / "part.gcode").string() +
                     "&portname=" + printer.PortPath(),
                 std::chrono::seconds(120));
  });
  while (service->Out().find("Pct:") == std::string::npos &&
         !service->WaitExit(std::chrono::milliseconds(5))) {
  }

  const std::string huge = SimpleRequest("GET", "/?q=" + std::string(900000, 'q'));
  std::atomic<int> answered = 0;
  std::atomic<int> unanswered = 0;
  std::vector<std::thread> flood;
  for (int t = 0; t < 50; ++t) {
    flood.emplace_back([&] {
      network_.Run([&] {
        for (int i = 0; i < 4; ++i) {
          auto client = RawHttpClient::Connect(kServicePort);
          auto response = client && client->Send(huge)
                              ? client->Read(false, std::chrono::seconds(60))
                              : std::nullopt;
          ++(response && response->status == 404 ? answered : unanswered);
        }
      });
    });
  }
  for (std::thread& t : flood) t.join();
  uploading.join();

  EXPECT_EQ(service->WaitExit(std::chrono::milliseconds(0)), std::nullopt)
      << service->Err().substr(0, 2000);
  EXPECT_GT(unanswered, 0) << "the cap never bit";
  EXPECT_EQ(upload.status, 200);
  EXPECT_THAT(service->Out(), ::testing::EndsWith("Pct:100\nPM5\n"));
  ASSERT_EQ(printer.SdFiles().size(), 1u);
  EXPECT_EQ(printer.SdFile(printer.SdFiles()[0]), text);
  EXPECT_EQ(Get("/").status, 404);
  Stop(*service);

  StderrLines err = SplitStderr(service->Err());
  EXPECT_THAT(err.others, ::testing::IsEmpty());
  EXPECT_THAT(RepeatedDiagnostics(err.diagnostics), ::testing::IsEmpty());
  RecordProperty("answered", answered.load());
  RecordProperty("diagnostics", static_cast<int>(err.diagnostics.size()));
}

// With few descriptors, clients that send part of a request and wait hold
// every one; the service has no read time limit by design.
TEST_F(ServiceE2eTest, HalfSentRequestsNeverLockTheHostOut) {
  if (UnderWine()) GTEST_SKIP() << "Windows has no open-file limit to run out of";
#ifdef PRINTER_LINK_SANITIZERS
  GTEST_SKIP() << "the sanitizers' own checks die when no descriptor is left";
#endif
  InstallCatalogue();
  // The soft limit starts low: the service raises it to the hard one.
  auto service = StartService({"prlimit", "--nofile=32:64"});
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(Get("/").status, 404);
  std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
  std::string limits_text((std::istreambuf_iterator<char>(limits)), {});
  EXPECT_THAT(limits_text, ::testing::ContainsRegex("Max open files +64 +64 "));

  std::vector<RawHttpClient> partial;
  for (int i = 0; i < 100; ++i) {
    partial.push_back(Connect());
    ASSERT_TRUE(partial.back().Send("GET /cancelfiletransfer HTTP/1.1\r\nHost: loc"));
  }
  RawResponse cancel = Get("/cancelfiletransfer");
  EXPECT_EQ(cancel.status, 200);
  // The oldest waiting clients made way; the newest still wait.
  EXPECT_TRUE(partial.front().WaitClosed());
  EXPECT_FALSE(partial.back().WaitClosed(std::chrono::milliseconds(100)));

  Stop(*service);
  EXPECT_EQ(service->Err(), "");
  EXPECT_EQ(service->Out(), "");
}

TEST_F(ServiceE2eTest, AnOversizedTrailerFieldIsRefusedQuietly) {
  InstallCatalogue();
  auto service = StartService();
  ASSERT_NE(service, nullptr);
  RawHttpClient client = Connect();
  ASSERT_TRUE(client.Send(
      "POST /getavailableprinters HTTP/1.1\r\nHost: localhost\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Note: " +
      std::string(70000, 'v') + "\r\n\r\n"));
  std::optional<RawResponse> response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 431);
  EXPECT_TRUE(client.WaitClosed());
  Stop(*service);
  EXPECT_EQ(service->Err(), "");
  EXPECT_EQ(service->Out(), "");
}

// Clients that hold every descriptor the service has, each in a way of its
// own, while the host asks for a cancel and a listing and stops the service.
struct Shortage {
  const char* name;
  const char* nofile;  // the service's open-file limit, soft:hard
  ClientFlood::Options flood;
};

void PrintTo(const Shortage& shortage, std::ostream* os) { *os << shortage.name; }

class ShortageE2eTest : public ServiceE2eTest,
                        public ::testing::WithParamInterface<Shortage> {};

// Reconnecting clients: 2,000, or as many as the test process may open.
// Each one the service closes costs both sides a connection and a thread,
// so the host's wait grows with how many queue ahead of it: on two cores
// shared with other builds, 5,000 took 0.9-1.1 s and 3,000 up to 1.15 s
// beside another test, where 2,000 keep well within the second.
int ReconnectingClients() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(2000, limit.rlim_cur - 200));
}

const std::string kTrickledBody =
    "POST /usbtransferfile HTTP/1.1\r\nHost: localhost\r\n"
    "Content-Length: 100000000\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Clients, ShortageE2eTest,
    ::testing::Values(
        Shortage{"TrickledBodiesAt64", "64:64",
                 {1100, kTrickledBody, std::chrono::milliseconds(200), false}},
        Shortage{"TrickledBodiesAt1024", "1024:1024",
                 {1100, kTrickledBody, std::chrono::milliseconds(200), false}},
        Shortage{"ReconnectingHalfHeadsAt1024", "1024:1024",
                 {ReconnectingClients(), "GET / HTTP/1.1\r\nHost: loc",
                  std::chrono::milliseconds(0), true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ShortageE2eTest, TheHostIsAnsweredAtOnceAndQuietly) {
  if (UnderWine()) GTEST_SKIP() << "Windows has no open-file limit to run out of";
#ifdef PRINTER_LINK_SANITIZERS
  GTEST_SKIP() << "the sanitizers' own checks die when no descriptor is left";
#endif
  const Shortage& shortage = GetParam();
  ASSERT_GE(shortage.flood.clients, 2000 * shortage.flood.reconnect);
  InstallCatalogue();
  auto service = StartService({"prlimit", std::string("--nofile=") + shortage.nofile});
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(Get("/").status, 404);

  ClientFlood flood(network_, kServicePort, shortage.flood);
  // Under way once the service has closed some to make room.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (flood.closed() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(flood.closed(), 50) << "the clients never ran the service short";

  std::vector<double> seconds;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/cancelfiletransfer").status, 200) << "cancel " << i;
    seconds.push_back(std::chrono::duration<double>(
        std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_EQ(Get("/getavailableprinters").status, 200);
  std::sort(seconds.begin(), seconds.end());
  RecordProperty("median_ms", static_cast<int>(seconds[2] * 1000));
  RecordProperty("closed", static_cast<int>(flood.closed()));
  EXPECT_LT(seconds[2], 1.0) << "slowest " << seconds[4] << " s";

  Stop(*service);
  EXPECT_EQ(service->Err(), "");
  EXPECT_EQ(service->Out(), "");
}

}  // namespace
}  // namespace printer_link
