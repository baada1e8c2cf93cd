/*
 * Drives an HttpServer over real loopback sockets and checks what a raw client gets back: status
 * line, headers, body, order of answers, and whether the connection stays open. Except in the
 * port-in-use test, the handler goes into a TestServer, which listens on a free port and runs
 * Serve() on its own thread. Handlers run on the server's connection threads, so what they share
 * with the test sits behind a mutex (Seen, Gate) or is set before a client connects. State a
 * handler captures is declared before the server, whose destruction waits for those threads. Some
 * tests also read standard error through a pipe or search this process's own descriptors, which
 * works because the server lives in the same process.
 */
#include "src/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "src/handlers.h"
#include "src/router.h"
#include "src/server_diagnostics.h"
#include "tests/diagnostic_lines.h"
#include "tests/raw_http_client.h"

namespace printer_link {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using std::chrono::milliseconds;

// Runs an HttpServer on an ephemeral loopback port on a thread of its own.
class TestServer {
 public:
  // Port 0 lets the system choose, so tests do not collide over a fixed number. When Listen()
  // fails no thread starts, and tests that go on to connect check listening() or the connection
  // itself.
  explicit TestServer(Handler handler) : server_(std::move(handler)) {
    listening_ = server_.Listen(0);
    if (listening_) {
      thread_ = std::thread([this] {
        server_.Serve();
        served_.set_value();
      });
    }
  }
  // Shutdown() has to come before join(), as Serve() returns only after a stop. The join has to
  // come before `server_` is destroyed, as ~HttpServer requires Serve() to have returned. A test
  // may already have stopped the server; the second Shutdown() is then expected to do nothing.
  ~TestServer() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  bool listening() const { return listening_; }
  HttpServer& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

  // A failed connect is recorded with EXPECT, since gtest's ASSERT cannot be used in a function
  // that returns a value. The caller then gets a client around descriptor -1.
  RawHttpClient Connect(const char* address = "127.0.0.1") {
    auto client = RawHttpClient::Connect(server_.port(), address);
    EXPECT_TRUE(client.has_value()) << "connect to " << address;
    return client ? std::move(*client) : RawHttpClient(-1);
  }

  // True once Serve() has returned (waiting at most `limit`).
  bool ServeReturned(milliseconds limit = milliseconds(20000)) {
    // A zero limit makes this a plain check without waiting. If listening failed, the promise is
    // never fulfilled and the full limit passes before the answer is false.
    return served_future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  HttpServer server_;
  bool listening_ = false;
  std::promise<void> served_;
  // Taken from `served_` by its initializer, so it must stay declared after it.
  std::shared_future<void> served_future_ = served_.get_future().share();
  // Declared last: the thread uses `server_` and `served_`, which are thus built before it and
  // destroyed after it.
  std::thread thread_;
};

// What handlers saw, for tests that check the server passed a request on.
struct Seen {
  // Each connection has its own thread, so handlers can add at the same time as the test counts.
  std::mutex mu;
  std::vector<Request> requests;

  void Add(const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
};

// Redirects standard error into a pipe while alive.
class StderrCapture {
 public:
  // Flushing first sends text buffered earlier to the real standard error, not into the pipe. The
  // read end is non-blocking so that Text() can stop once the pipe is empty. The swap is made on
  // descriptor 2 itself, so it catches output from the whole process, whatever thread or function
  // writes it.
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    dup2(pipe_[1], 2);
  }
  // Descriptor 2 goes back to the saved stream before the pipe closes; otherwise a late writer
  // would hit a pipe without a reader and raise SIGPIPE. Captured text that no test printed is
  // dropped here.
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
  }

  // Everything written so far.
  std::string Text() {
    // With the write end still open in this process, an empty pipe makes read() fail with EAGAIN
    // instead of returning 0; either result ends the loop.
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, n);
    return text_;
  }

  // True once `needle` has been written (waiting at most `limit`).
  bool WaitFor(const std::string& needle, milliseconds limit = milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches the whole text so far, so a needle that arrives split over two reads is still
    // found, and one written before the call counts at once.
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{pipe_[0], POLLIN, 0};
      // Wakes as soon as something is written. The 50 ms cap brings the loop back to its deadline
      // check when nothing comes, so the wait can overrun `limit` by about that much.
      poll(&p, 1, 50);
    }
    return true;
  }

 private:
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
  // Collects what earlier reads took out, as the pipe hands out each byte once.
  std::string text_;
};

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  // Called on the handler's thread. It tells the test that the request is running, then blocks;
  // cv_.wait releases the mutex meanwhile, so Open() can take it. There is no time limit, so the
  // thread stays here until Open().
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // The predicate covers a handler that arrived before this call. After 20 seconds without one the
  // result is false, so the test fails rather than hangs.
  bool WaitArrived() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_; });
  }
  // The gate stays open: a later Arrive() passes straight through. Both sides wait on the same
  // condition variable, hence notify_all rather than notify_one.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// Keeps one entry per element of `headers`, repeats included, so a caller can check that a field
// went out exactly once.
std::vector<std::string> HeaderNames(const RawResponse& response) {
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(name);
  return names;
}

// Checks the shape and not the value: a day or an hour of 99 would match as well.
const std::regex kHttpDate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// The handler touches nothing, so the status is the writer's default and the three headers come
// from BuildResponse. UnorderedElementsAre rejects extra fields too: a kept HTTP/1.1 connection
// must not announce a Connection header.
TEST(HttpServerTest, EmptyAnswerGetsDefaultHeaders) {
  TestServer server([](ResponseWriter&, const Request&) {});
  ASSERT_TRUE(server.listening());
  RawHttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/cancelfiletransfer")));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(HeaderNames(*response),
              ::testing::UnorderedElementsAre("Content-Type", "Content-Length",
                                              "Date"));
  EXPECT_EQ(*response->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*response->Header("Content-Length"), "0");
  EXPECT_TRUE(std::regex_match(*response->Header("Date"), kHttpDate))
      << *response->Header("Date");
  EXPECT_EQ(response->body, "");
}

// All requests share one connection, so every answer also shows that the one before it was framed
// with the right length.
TEST(HttpServerTest, HandlerStatusHeadersAndBodyGoOut) {
  TestServer server([](ResponseWriter& w, const Request& r) {
    if (r.path == "/json") {
      w.SetHeader("Content-Type", "application/json");
      w.SetHeader("X-Extra", "yes");
      w.Write("[\"PE0\"]\n");
    } else if (r.path == "/status") {
      // std::stoi throws on text that is no number, which would count as a failing handler and
      // close the connection; the codes below are all numeric.
      w.WriteHeader(std::stoi(r.QueryValue("code")));
    } else {
      CatchAllHandler(w, r);
    }
  });
  RawHttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
  auto missing = client.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(*missing->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*missing->Header("Content-Length"), "21");
  EXPECT_EQ(missing->body, "There's nothing here.");

  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/json")));
  auto json = client.Read();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(*json->Header("Content-Type"), "application/json");
  std::vector<std::string> names = HeaderNames(*json);
  // The server adds its plain text type only when the handler set none, so the field must not
  // appear twice.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Type"), 1);
  EXPECT_EQ(*json->Header("X-Extra"), "yes");
  // The body is [ " P E 0 " ] and a newline: 8 bytes.
  EXPECT_EQ(*json->Header("Content-Length"), "8");
  EXPECT_EQ(json->body, "[\"PE0\"]\n");

  // Status codes without a reason phrase of their own, and ones that cannot
  // stand in a status line.
  const std::pair<const char*, const char*> statuses[] = {
      {"201", "HTTP/1.1 201 Created"},
      {"299", "HTTP/1.1 299 Status 299"},
      {"42", "HTTP/1.1 500 Internal Server Error"},
      {"1000", "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& [code, status_line] : statuses) {
    // In SetStatus, 299 lies within 100 to 999 but has no known reason, so the phrase becomes
    // "Status 299"; 42 and 1000 lie outside that range and turn into 500.
    ASSERT_TRUE(client.Send(SimpleRequest("GET", std::string("/status?code=") + code)));
    auto response = client.Read();
    ASSERT_TRUE(response) << code;
    EXPECT_EQ(response->status_line, status_line);
  }
}

TEST(HttpServerTest, EveryMethodRunsTheHandlerAndHeadGetsNoBody) {
  Seen seen;
  TestServer server([&seen](ResponseWriter& w, const Request& r) {
    seen.Add(r);
    w.Write("value=" + r.QueryValue("k"));
  });
  RawHttpClient client = server.Connect();
  // The ways a body can be framed: none, by length, and in chunks. The non-empty entries bring
  // their own header field and the empty line that ends the head.
  const char* bodies[] = {
      "",
      "Content-Length: 5\r\n\r\nhello",
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  // BREW is not among the library's known verbs in HTTP proper; its name must reach the handler
  // unchanged like the others.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    for (const char* body : bodies) {
      std::string request = std::string(method) +
                            " /route?k=a+b;x=1 HTTP/1.1\r\nHost: localhost\r\n";
      // Without a body the head still needs its closing empty line.
      request += *body ? body : "\r\n";
      SCOPED_TRACE(request);
      // The same connection carries every combination, so a body the server failed to consume
      // would be read as the start of the next request and break the following round.
      ASSERT_TRUE(client.Send(request));
      auto response = client.Read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
      // In k=a+b;x=1 the plus stands for a space and the semicolon ends the value, so `k` is "a
      // b".
      EXPECT_EQ(response->body, "value=a b");
      // The handler records a request before its answer is sent, so once Read() returns, the last
      // entry belongs to this round.
      EXPECT_EQ(seen.requests.back().method, method);
      EXPECT_EQ(seen.requests.back().path, "/route");
    }
  }

  // HEAD: the same headers as GET, no body bytes; the next response on the
  // connection must start right after the header block.
  ASSERT_TRUE(client.Send(SimpleRequest("HEAD", "/route?k=zz") +
                          SimpleRequest("GET", "/route?k=next")));
  auto head = client.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length GET would have: "value=" is 6 bytes and "zz" is 2. A HEAD answer keeps the header
  // though the body is left out.
  EXPECT_EQ(*head->Header("Content-Length"), "8");
  EXPECT_EQ(*head->Header("Content-Type"), "text/plain; charset=utf-8");
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "value=next");
  // 6 methods with 3 bodies make 18 requests; the HEAD and the GET after it bring the count to 20.
  EXPECT_EQ(seen.Count(), 6u * 3u + 2u);
}

// One request and the persistence expected of it. `connection` is pasted into the head as it
// stands, so a non-empty one must end with its own CRLF.
struct PersistenceCase {
  const char* version;
  const char* connection;  // request header line, or ""
  const char* status_line;
  const char* answer_connection;  // expected Connection header, or null
  bool stays_open;
};

// HTTP/1.1 keeps a connection unless told otherwise, and HTTP/1.0 closes it unless asked to keep
// it. The answer carries a Connection header just in the rows where the outcome departs from the
// version's default.
TEST(HttpServerTest, ConnectionsPersistAsTheClientAsks) {
  TestServer server([](ResponseWriter& w, const Request&) { w.Write("ok"); });
  const PersistenceCase cases[] = {
      {"HTTP/1.1", "", "HTTP/1.1 200 OK", nullptr, true},
      {"HTTP/1.1", "Connection: close\r\n", "HTTP/1.1 200 OK", "close", false},
      {"HTTP/1.0", "", "HTTP/1.0 200 OK", nullptr, false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", "HTTP/1.0 200 OK",
       "keep-alive", true},
  };
  for (const PersistenceCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.connection);
    RawHttpClient client = server.Connect();
    std::string request = std::string("GET / ") + c.version +
                          "\r\nHost: localhost\r\n" + c.connection + "\r\n";
    ASSERT_TRUE(client.Send(request));
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, c.status_line);
    const std::string* connection = response->Header("Connection");
    if (c.answer_connection == nullptr) {
      EXPECT_EQ(connection, nullptr);
    } else {
      ASSERT_NE(connection, nullptr);
      EXPECT_EQ(*connection, c.answer_connection);
    }
    if (c.stays_open) {
      // A second answer is the proof that the connection was kept; an open socket alone would not
      // show that the server still reads from it.
      ASSERT_TRUE(client.Send(request));
      auto again = client.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ok");
    } else {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

// ServeRequests makes a new reader for each request but keeps one buffer for the connection, so
// bytes that arrived early wait there for their turn. The "xx" is the body of /two: if it were not
// consumed, the third request line would start with "xxGET".
TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server([](ResponseWriter& w, const Request& r) { w.Write(r.path); });
  RawHttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/one") +
                          SimpleRequest("POST", "/two", "Content-Length: 2\r\n") +
                          "xx" + SimpleRequest("GET", "/three")));
  for (const char* want : {"/one", "/two", "/three"}) {
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, want);
  }
}

TEST(HttpServerTest, ClientWaitingForContinueIsAskedForItsBody) {
  TestServer server([](ResponseWriter& w, const Request& r) { w.Write(r.method); });
  RawHttpClient client = server.Connect();
  // The body is held back until the interim answer arrives. If the server did not ask for it, each
  // side would be waiting for the other.
  ASSERT_TRUE(client.Send(SimpleRequest(
      "POST", "/", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("hello"));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "POST");
}

// The head and the last chunk's line in one segment, the body's end later,
// a byte at a time: the reader is offered what came with the head at the
// head's end, at the body's start and with each byte that follows.
TEST(HttpServerTest, ChunkedBodyWhoseEndComesLaterIsAnswered) {
  TestServer server([](ResponseWriter& w, const Request& r) { w.Write(r.path); });
  // Both rows spell the same ending, the zero chunk line and the empty line after it. The first is
  // cut after three bytes, leaving CR and LF to come singly; the second is cut after four, between
  // that CR and LF.
  const struct {
    const char* with_head;
    const char* later;
  } cases[] = {{"0\r\n", "\r\n"}, {"0\r\n\r", "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.with_head)));
    RawHttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(
        SimpleRequest("POST", "/late", "Transfer-Encoding: chunked\r\n") + c.with_head));
    for (const char* byte = c.later; *byte; ++byte) {
      // Not whole yet: no answer, and time for the server to read what came.
      EXPECT_FALSE(client.Read(false, milliseconds(200))) << client.pending();
      ASSERT_TRUE(client.Send(std::string_view(byte, 1)));
    }
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "/late");
    // The connection goes on.
    ASSERT_TRUE(client.Send(SimpleRequest("GET", "/next")));
    // An answer to /next also shows that the late bytes were used up by the chunked body and not
    // left in front of this request.
    auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/next");
  }
}

struct MalformedCase {
  const char* name;
  std::string request;
};

// The server answers these itself: status 400, an explicit "Connection: close", and then the
// close. As the end of such a request cannot be relied on, nothing after it on the connection may
// be served, and each row needs a connection of its own.
TEST(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  Seen seen;
  TestServer server([&seen](ResponseWriter&, const Request& r) { seen.Add(r); });
  const MalformedCase cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"},
      {"two Host fields",
       "GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n"},
      {"bad escape in path", SimpleRequest("GET", "/a%zz")},
      {"relative target", SimpleRequest("GET", "stopserver")},
      {"bad field line", "GET / HTTP/1.1\r\nHost: localhost\r\nNo colon\r\n\r\n"},
      {"bad Content-Length", SimpleRequest("POST", "/", "Content-Length: x\r\n")},
      {"bad chunk",
       SimpleRequest("POST", "/", "Transfer-Encoding: chunked\r\n") + "zz\r\n"},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: localhost\r\n\r\n"},
      // A body framed in a way the server cannot read would be taken for the
      // next request.
      {"Transfer-Encoding gzip",
       SimpleRequest("POST", "/", "Transfer-Encoding: gzip\r\n") + "GET / HTTP/1.1\r\n\r\n"},
      {"Transfer-Encoding identity",
       SimpleRequest("POST", "/", "Transfer-Encoding: identity\r\n")},
      {"Transfer-Encoding xchunked",
       SimpleRequest("POST", "/", "Transfer-Encoding: xchunked\r\n") + "0\r\n\r\n"},
      {"Transfer-Encoding chunked, gzip",
       SimpleRequest("POST", "/", "Transfer-Encoding: chunked, gzip\r\n")},
      // Both were read as chunked; a reader that disagrees would take the
      // body for a request.
      {"Transfer-Encoding chunked with a parameter",
       SimpleRequest("POST", "/", "Transfer-Encoding: chunked;x=1\r\n") +
           "0\r\n\r\n"},
      {"Transfer-Encoding folded onto the next line",
       SimpleRequest("POST", "/", "Transfer-Encoding: gzip,\r\n chunked\r\n") +
           "0\r\n\r\n"},
      {"Transfer-Encoding folded from an empty line",
       SimpleRequest("POST", "/", "Transfer-Encoding:\r\n\tchunked\r\n") +
           "0\r\n\r\n"},
      {"any folded field", SimpleRequest("GET", "/", "X-Note: a\r\n b\r\n")},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(c.request));
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    // Compares the beginning alone, which leaves room for a detail after the status text.
    EXPECT_THAT(response->body, StartsWith("400 Bad Request"));
    ASSERT_NE(response->Header("Connection"), nullptr);
    EXPECT_EQ(*response->Header("Connection"), "close");
    EXPECT_TRUE(std::regex_match(*response->Header("Date"), kHttpDate));
    EXPECT_TRUE(client.WaitClosed());
  }
  // Checked once after all the rows: none of them, nor the bytes some carry behind their head, may
  // have reached the handler.
  EXPECT_EQ(seen.Count(), 0u);
}

// A request whose header block (request line to the empty line, both
// included) is exactly `size` bytes long, made of fields of about
// `field_size` bytes each.
std::string RequestOfHeaderSize(std::size_t size, std::size_t field_size) {
  // These two lines take 16 and 17 bytes, and the closing empty line takes 2 more, so 35 bytes are
  // fixed and the rest is filler.
  std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  // The 2 keeps room for the final CRLF. For a size of 80000 and one field of the same size,
  // `room` is 80000 - 2 - 33 = 79965 and a single line takes all of it; 33 + 79965 + 2 gives 80000
  // again.
  for (int n = 0; request.size() + 2 < size; ++n) {
    std::string name = "X-Fill-" + std::to_string(n) + ": ";
    const std::size_t room = size - 2 - request.size();
    std::size_t line = std::min(field_size, room);
    if (room - line < 32) line = room;  // no remainder too short for a line
    // Keeps the unsigned count of "v" below from wrapping when `room` cannot hold the name and its
    // CRLF. The block then comes out longer than `size`, so callers should ask for sizes well
    // above the fixed 35 bytes.
    line = std::max(line, name.size() + 2);
    request += name + std::string(line - name.size() - 2, 'v') + "\r\n";
  }
  return request + "\r\n";
}

// Two limits are told apart here. Fields of 60000 bytes stay below 64 KiB, so in those rows the
// block's total decides; the 80000-byte request is far below the block limit, so there the single
// field decides. The trailer row shows that the field limit holds after the body as well.
TEST(HttpServerTest, HeaderBlockLimitIsOneMebibytePlusFourKibibytes) {
  StderrCapture err;
  Seen seen;
  TestServer server([&seen](ResponseWriter&, const Request& r) { seen.Add(r); });
  // 1048576 + 4096 = 1052672 bytes, counted from the request line through the empty line.
  const std::size_t limit = (1u << 20) + 4096;
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"block just under the limit", RequestOfHeaderSize(limit - 512, 60000), 200},
      {"block of exactly the limit", RequestOfHeaderSize(limit, 60000), 200},
      {"block one byte over the limit", RequestOfHeaderSize(limit + 1, 60000), 431},
      {"block over the limit", RequestOfHeaderSize(limit + 512, 60000), 431},
      {"one field over 64 KiB", RequestOfHeaderSize(80000, 80000), 431},
      {"one trailer field over 64 KiB",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Note: " + std::string(70000, 'v') + "\r\n\r\n",
       431},
  };
  // Guards the helper: if it were off by a byte, the rows at the limit and one above it would no
  // longer test the boundary.
  ASSERT_EQ(cases[1].request.size(), limit);
  ASSERT_EQ(cases[2].request.size(), limit + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = server.Connect();
    // Sent from a thread: the server may answer before it has read it all.
    std::thread sender([&client, &c] { client.Send(c.request); });
    auto response = client.Read();
    // Joined before the ASSERT below, which may return from the test: destroying a thread that is
    // still joinable would terminate the process.
    sender.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(response->status_line,
                "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(response->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  // The two rows up to the limit reached the handler; the four refused ones did not.
  EXPECT_EQ(seen.Count(), 2u);
  // The server lives on.
  RawHttpClient after = server.Connect();
  ASSERT_TRUE(after.Send(SimpleRequest("GET", "/")));
  auto response = after.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // A refusal is no fault of the server's.
  EXPECT_EQ(err.Text(), "");
}

// A single empty line is skipped, with or without its CR, at the start of a connection as well as
// between two requests. A second one is taken for an empty request line and refused with 400.
TEST(HttpServerTest, OneEmptyLineBeforeARequestLineIsIgnored) {
  Seen seen;
  TestServer server([&seen](ResponseWriter& w, const Request& r) {
    seen.Add(r);
    w.Write(r.method);
  });
  const std::string get = SimpleRequest("GET", "/");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"CRLF first", "\r\n" + get, {200}},
      {"bare LF first", "\n" + get, {200}},
      {"CRLF between two requests", get + "\r\n" + get, {200, 200}},
      {"two empty lines", "\r\n\r\n" + get, {400}},
  };
  // Grows with the 200 rows: 1 + 1 + 2 + 0, so the handler must have run four times in the end.
  std::size_t expected_seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(c.bytes));
    for (int status : c.statuses) {
      auto response = client.Read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, status);
      if (status == 200) ++expected_seen;
    }
  }
  EXPECT_EQ(seen.Count(), expected_seen);
}

// A request with the status it should get: 403 when the server refuses it for where it comes from
// or the name it uses, 200 when the handler runs.
struct GuardCase {
  const char* name;
  std::string request;
  int status;
};

// Listening on loopback does not keep out a web page in a local browser, so Host, Origin,
// Sec-Fetch-Site and an absolute target are looked at too. A request with none of the browser's
// fields passes as a native client. HTTP/1.0 may leave out Host, while HTTP/1.1 without it is
// malformed and gets 400.
TEST(HttpServerTest, RequestsFromRemotePagesAndNamesAreForbidden) {
  Seen seen;
  TestServer server([&seen](ResponseWriter&, const Request& r) { seen.Add(r); });
  const GuardCase cases[] = {
      {"rebound name",
       "GET / HTTP/1.1\r\nHost: attacker.example:8000\r\n\r\n", 403},
      {"remote page", SimpleRequest("POST", "/stopserver",
                                    "Origin: https://attacker.example\r\n"),
       403},
      {"opaque origin", SimpleRequest("GET", "/", "Origin: null\r\n"), 403},
      {"cross-site without origin",
       SimpleRequest("GET", "/", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"absolute target elsewhere",
       SimpleRequest("GET", "http://attacker.example/stopserver"), 403},
      {"native client", SimpleRequest("GET", "/"), 200},
      {"loopback by address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n",
       200},
      {"local page", SimpleRequest("GET", "/", "Origin: http://localhost:3000\r\n"),
       200},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
  };
  std::size_t allowed = 0;
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(c.request));
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response->body, "403 Forbidden");
    } else {
      ++allowed;
    }
    // Compared after every row, so a refused request that still ran the handler fails under its
    // own name.
    EXPECT_EQ(seen.Count(), allowed);
  }
}

// Unlike the 400 and 431 refusals, this 403 leaves the connection open, so the GET sent along with
// the HEAD must still be answered.
TEST(HttpServerTest, ARefusedHeadRequestGetsNoBodyAndTheConnectionGoesOn) {
  // A body after a HEAD answer would be read as the start of the next one.
  Seen seen;
  TestServer server([&seen](ResponseWriter&, const Request& r) { seen.Add(r); });
  RawHttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(
      SimpleRequest("HEAD", "/", "Origin: https://attacker.example\r\n") +
      SimpleRequest("GET", "/next")));
  auto refused = client.Read(/*head_request=*/true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  // Just the GET was passed on; the refused HEAD was not.
  EXPECT_EQ(seen.Count(), 1u);
}

TEST(HttpServerTest, RouterAnswersGoOutAsBuilt) {
  Router router;
  router.Handle("/", CatchAllHandler);
  router.Handle("/getavailableprinters",
                [](ResponseWriter& w, const Request&) { w.Write("printers"); });
  // The router is captured by reference and is declared first, so it outlives the connection
  // threads that call it.
  TestServer server(
      [&router](ResponseWriter& w, const Request& r) { router.ServeHTTP(w, r); });

  RawHttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "//getavailableprinters?a=1")));
  auto moved = client.Read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status_line, "HTTP/1.1 301 Moved Permanently");
  // The doubled slash is cleaned away by a redirect, and the query has to survive it.
  EXPECT_EQ(*moved->Header("Location"), "/getavailableprinters?a=1");
  EXPECT_EQ(*moved->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(moved->body, HasSubstr("href=\"/getavailableprinters?a=1\""));

  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/stopserver/")));
  auto missing = client.Read();
  ASSERT_TRUE(missing);
  // With the trailing slash the path matches no route of its own and falls to the catch-all at
  // "/".
  EXPECT_EQ(missing->status, 404);

  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto star = client.Read();
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 400);
  EXPECT_EQ(*star->Header("Connection"), "close");
  // The empty body tells this answer from the server's own refusal, whose text begins with "400
  // Bad Request". The handler's "Connection: close" is what makes Handle() end the connection.
  EXPECT_EQ(*star->Header("Content-Length"), "0");
  EXPECT_TRUE(client.WaitClosed());
}

// RunHandler catches the exception and Handle() then returns no response, so the client sees a
// close without a single byte. The report goes to standard error, where repeats are held back.
TEST(HttpServerTest, FailingHandlerClosesOnlyItsConnection) {
  StderrCapture err;
  TestServer server([](ResponseWriter& w, const Request& r) {
    if (r.path == "/boom") throw std::runtime_error("port table exploded");
    w.Write("fine");
  });
  // Opened before the failures, to show that a connection already there is left alone.
  RawHttpClient other = server.Connect();
  // The line quotes the target: of a megabyte, a short prefix.
  const std::string target = "/boom?x=" + std::string(1 << 20, 'v');
  // The target has 1048576 + 8 bytes, which together with a short head stays under the 1052672 the
  // server accepts; a longer one would get 431 and never reach the handler.
  for (int i = 0; i < 3; ++i) {
    RawHttpClient failing = server.Connect();
    ASSERT_TRUE(failing.Send(SimpleRequest("GET", target)));
    EXPECT_TRUE(failing.WaitClosed());
    EXPECT_EQ(failing.pending(), "");
  }

  ASSERT_TRUE(other.Send(SimpleRequest("GET", "/")));
  auto response = other.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");

  // Three failures in a row: one line, within a second.
  ASSERT_TRUE(err.WaitFor("port table exploded"));
  std::string text = err.Text();
  // regex_match has to cover the whole text, so a second line for the other two failures would
  // fail it.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: handler for /boom\?x=v+\[cut\] from 127\.0\.0\.1:\d+ failed: port table exploded\n)")))
      << text.substr(0, 2000);
  EXPECT_LE(text.size(), kLineLimit);
}

TEST(HttpServerTest, StopClosesListenerAndIdleConnectionsWithoutAnswering) {
  // Filled in after the server exists, as the handler is needed to build it. No client connects
  // before that, so no handler sees the null.
  HttpServer* stoppable = nullptr;
  TestServer server([&stoppable](ResponseWriter& w, const Request& r) {
    // Runs on a connection's own thread, which works because Shutdown() does not wait for running
    // requests. When the handler returns, Handle() finds the server stopped and drops the answer
    // written below.
    if (r.path == "/stopserver") stoppable->Shutdown();
    w.Write("answered");
  });
  stoppable = &server.server();

  RawHttpClient idle = server.Connect();
  ASSERT_TRUE(idle.Send(SimpleRequest("GET", "/")));
  // Reading the answer first leaves this connection with no request under way when the stop comes.
  ASSERT_TRUE(idle.Read());

  RawHttpClient stopper = server.Connect();
  ASSERT_TRUE(stopper.Send(SimpleRequest("GET", "/stopserver")));
  EXPECT_TRUE(stopper.WaitClosed());
  EXPECT_EQ(stopper.pending(), "");  // the stop request gets no answer
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(server.ServeReturned());
  // Checked after Serve() has returned: the port must refuse new clients by then.
  EXPECT_FALSE(RawHttpClient::Connect(server.port()).has_value());
}

TEST(HttpServerTest, StopDoesNotWaitForRunningRequests) {
  Gate gate;
  HttpServer* stoppable = nullptr;
  TestServer server([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") gate.Arrive();
    if (r.path == "/stopserver") stoppable->Shutdown();
    w.Write("answered");
  });
  stoppable = &server.server();

  RawHttpClient slow = server.Connect();
  ASSERT_TRUE(slow.Send(SimpleRequest("GET", "/slow")));
  // Makes sure the handler is inside the gate; otherwise the stop could come before /slow had
  // begun.
  ASSERT_TRUE(gate.WaitArrived());

  // A long request on one connection holds up no other.
  RawHttpClient other = server.Connect();
  ASSERT_TRUE(other.Send(SimpleRequest("GET", "/")));
  auto response = other.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "answered");

  ASSERT_TRUE(other.Send(SimpleRequest("GET", "/stopserver")));
  EXPECT_TRUE(server.ServeReturned());  // while /slow still runs

  // The server's destructor waits for connection threads, so the gate has to open before the test
  // ends. The handler then finishes after the stop, and its answer is withheld.
  gate.Open();
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_EQ(slow.pending(), "");
}

// The server's end of the connection whose client end is `client_fd`: in
// this process, so its options can be read.
int ServerSideOf(int client_fd) {
  // Both ends of a connection show the same two ports the other way round. If the client has local
  // port 50000 and peer port 40000, the search is for a descriptor with local port 40000 and peer
  // port 50000. The result is -1 when none matches; IPv4 only.
  sockaddr_storage local{}, peer{};
  socklen_t length = sizeof local;
  getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &length);
  length = sizeof peer;
  getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &length);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    // The entries "." and ".." turn into 0 here and are skipped along with the standard streams.
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == client_fd) continue;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    // Files already failed getsockname() above; a listening socket passes that but has no peer, so
    // it drops out here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) continue;
    auto* ai = reinterpret_cast<sockaddr_in*>(&a);
    auto* bi = reinterpret_cast<sockaddr_in*>(&b);
    // Both sides are in network byte order, so they compare without conversion.
    if (ai->sin_port == reinterpret_cast<sockaddr_in*>(&peer)->sin_port &&
        bi->sin_port == reinterpret_cast<sockaddr_in*>(&local)->sin_port) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

TEST(HttpServerTest, AcceptedConnectionsProbeAfterThreeMinutes) {
  TestServer server([](ResponseWriter&, const Request&) {});
  RawHttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
  // An answer proves that the connection was accepted and its options set, as StartConnection sets
  // them before it starts the thread.
  ASSERT_TRUE(client.Read());
  int fd = ServerSideOf(client.fd());
  ASSERT_GE(fd, 0);
  int keepalive = 0, idle = 0, interval = 0;
  socklen_t length = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(idle, 180);
  EXPECT_EQ(interval, 180);
}

// The listening socket of `server` on 127.0.0.1, found in this process.
int ListeningSocketOf(std::uint16_t port) {
  // Asks each descriptor of this process whether it is a listening socket. The server's IPv6
  // listener can have the same port, so the address family has to match as well. The result is -1
  // when nothing fits.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in a{};
    socklen_t la = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
        !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        a.sin_family != AF_INET || ntohs(a.sin_port) != port) {
      continue;
    }
    found = fd;
  }
  closedir(dir);
  return found;
}

bool HasIpv6Loopback();

TEST(HttpServerTest, AcceptFailuresNeverEndServingOnlyAStopDoes) {
  StderrCapture err;
  TestServer server([](ResponseWriter& w, const Request&) { w.Write("on"); });
  int fd = ListeningSocketOf(server.port());
  ASSERT_GE(fd, 0);
  // Behind the server's back: accept() now fails with EINVAL, a code no
  // retry can mend.
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(err.WaitFor("http: accept failed: ")) << err.Text();
  // The IPv6 listener is a socket of its own and must go on accepting while the IPv4 one keeps
  // failing.
  if (HasIpv6Loopback()) {
    RawHttpClient client = server.Connect("::1");
    ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "on");
  }
  // Retried at 5, 10, 20, 40 ms...: still one line a second at most.
  std::this_thread::sleep_for(milliseconds(300));
  // Serve() must still be running after the repeated failures; the zero limit looks without
  // waiting.
  EXPECT_FALSE(server.ServeReturned(milliseconds(0)));
  StderrLines lines = SplitStderr(err.Text());
  EXPECT_THAT(lines.others, ::testing::IsEmpty());
  EXPECT_THAT(RepeatedDiagnostics(lines.diagnostics), ::testing::IsEmpty());
  ASSERT_FALSE(lines.diagnostics.empty());
  // The first line names the first delay, before any backing off.
  EXPECT_THAT(lines.diagnostics.front(), HasSubstr("; retrying in 5ms"));
  // A stop has to get through even though one listener is caught up in retries.
  server.server().Shutdown();
  EXPECT_TRUE(server.ServeReturned());
}

// The port stays 0, so bind() cannot fail over a port in use and the result tells whether ::1
// exists here.
bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(HttpServerTest, ListensOnBothLoopbackAddresses) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  TestServer server([](ResponseWriter& w, const Request&) { w.Write("here"); });
  for (const char* address : {"127.0.0.1", "::1"}) {
    RawHttpClient client = server.Connect(address);
    ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
    auto response = client.Read();
    ASSERT_TRUE(response) << address;
    EXPECT_EQ(response->body, "here");
  }
}

TEST(HttpServerTest, ListenFailsQuietlyOnAPortInUse) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bound alone might not be enough: on Linux a socket with SO_REUSEADDR can share a port that is
  // merely bound, but not one that has a listener.
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof a;
  // The bind above asked for port 0; this reads back the number the system chose.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);

  StderrCapture err;
  // Used without TestServer, as Serve() is never called. The failure is to be told by the return
  // value alone, with nothing on standard error.
  HttpServer server([](ResponseWriter&, const Request&) {});
  EXPECT_FALSE(server.Listen(ntohs(a.sin_port)));
  EXPECT_EQ(err.Text(), "");
  close(holder);
}

TEST(HttpServerTest, AcceptRetriesWhileOutOfDescriptors) {
#ifdef PRINTER_LINK_SANITIZERS
  GTEST_SKIP() << "the sanitizers' own checks need descriptors and die when "
                  "none is left, which is what this test arranges";
#endif
  TestServer server([](ResponseWriter& w, const Request&) { w.Write("late"); });
  StderrCapture err;
  // Opened before descriptors run out, since connect() later needs no new one.
  int client_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client_fd, 0);
  RawHttpClient client(client_fd);

  // Use up every descriptor the process may open, so accept() fails.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup() returns the lowest free number, which shows where the free ones begin. With 12, say, the
  // limit becomes 20, and the numbers still free from 12 to 19 are taken by the loop below.
  int lowest = dup(0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although accept() fails: the kernel completes the handshake and keeps the connection
  // in the listener's queue.
  int connected = connect(client_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // No other connection to close for room: the server waits and retries.
  bool retried = err.WaitFor("retrying in 5ms");

  // Descriptors and limit are given back before any ASSERT can leave the test, so a failure here
  // does not starve the tests that follow.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(retried) << err.Text();
  EXPECT_TRUE(std::regex_search(
      err.Text(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*accept.*retrying in 5ms\n)")))
      << err.Text();

  // The connection has been waiting in the queue since connect(); a later retry accepts it and the
  // request is served as usual.
  ASSERT_TRUE(client.Send(SimpleRequest("GET", "/")));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "late");
}

}  // namespace
}  // namespace printer_link
