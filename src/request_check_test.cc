/*
 * Runs the request checks on hand-built values, as tables with one row per case. The CheckRequest
 * table compares the status, the answer's version and what happens to the connection, plus the
 * path when the handler is to answer. The two smaller tables cover the checks on raw header text,
 * which need no RequestHead.
 */
#include "src/request_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace printer_link {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using Values = std::vector<std::string_view>;

struct Want {
  int refusal;
  unsigned version;
  bool keep_alive;
  bool linger;
  // Null in the refusal rows, and read only when refusal is 0, since comparing a std::string with
  // a null pointer is undefined.
  const char* path;  // the handler's path, when it answers
};

struct CheckCase {
  const char* name;
  ReadOutcome outcome;
  // Members a row leaves out keep RequestHead's defaults: HTTP/1.1, keep_alive true and empty
  // lists. A row without .hosts is therefore an HTTP/1.1 request with no Host, unless it sets
  // .version.
  RequestHead head;
  Want want;
};

// The version is 11 even for the HTTP/1.0 row with two Host fields, because Refuse sets it; the
// 403 rows expect the request's own version instead.
constexpr Want kClose400 = {400, 11, false, true, nullptr};

TEST(CheckRequestTest, Table) {
  const Values local = {"localhost:8000"};
  const CheckCase cases[] = {
      {"local request",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/x?a=1", .hosts = local},
       {0, 11, true, false, "/x"}},
      {"local request asking to close",
       ReadOutcome::kRequest,
       {.method = "POST", .target = "/x", .keep_alive = false, .hosts = local},
       {0, 11, false, false, "/x"}},
      {"HTTP/1.0 without Host",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .version = 10, .keep_alive = false},
       {0, 10, false, false, "/"}},
      {"HTTP/1.0 asking to stay open",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .version = 10, .hosts = local},
       {0, 10, true, false, "/"}},
      {"absolute target on loopback",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "http://127.0.0.1:8000/p", .hosts = local},
       {0, 11, true, false, "/p"}},

      // The head's own content does not matter once reading failed.
      {"header block over its limit",
       ReadOutcome::kTooLarge,
       {.method = "GET", .target = "/", .hosts = local},
       {431, 11, false, true, nullptr}},
      {"unreadable request",
       ReadOutcome::kBadRequest,
       {.method = "GET", .target = "/", .hosts = local},
       kClose400},
      {"HTTP/1.1 without Host",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/"},
       kClose400},
      {"two Host fields",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .hosts = {"localhost", "localhost"}},
       kClose400},
      {"HTTP/1.0 with two Host fields",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .version = 10,
        .hosts = {"localhost", "localhost"}},
       kClose400},
      {"bad escape in the target",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/a%zz", .hosts = local},
       kClose400},
      {"relative target",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "stopserver", .hosts = local},
       kClose400},

      // Refused origins keep the connection as the client asked.
      {"rebound name",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .hosts = {"attacker.example:8000"}},
       {403, 11, true, false, nullptr}},
      {"remote page asking to close",
       ReadOutcome::kRequest,
       {.method = "POST", .target = "/stopserver", .keep_alive = false,
        .hosts = local, .origins = {"https://attacker.example"}},
       {403, 11, false, false, nullptr}},
      {"HTTP/1.0 remote page",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .version = 10, .keep_alive = false,
        .origins = {"null"}},
       {403, 10, false, false, nullptr}},
      {"absolute target elsewhere",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "http://attacker.example/stopserver",
        .hosts = local},
       {403, 11, true, false, nullptr}},
      {"cross-site fetch without Origin",
       ReadOutcome::kRequest,
       {.method = "GET", .target = "/", .hosts = local,
        .fetch_sites = {"cross-site"}},
       {403, 11, true, false, nullptr}},
  };
  for (const CheckCase& c : cases) {
    // Adds the row's name to each failure in the loop body. The checks are EXPECTs, so a failing
    // row does not stop the ones after it.
    SCOPED_TRACE(c.name);
    const RequestCheck v = CheckRequest(c.outcome, c.head);
    EXPECT_EQ(v.refusal, c.want.refusal);
    EXPECT_EQ(v.version, c.want.version);
    EXPECT_EQ(v.keep_alive, c.want.keep_alive);
    EXPECT_EQ(v.linger, c.want.linger);
    if (c.want.refusal == 0) {
      EXPECT_THAT(v.refusal_body, IsEmpty());
      EXPECT_EQ(v.request.method, c.head.method);
      EXPECT_EQ(v.request.version, c.head.version);
      EXPECT_EQ(v.request.path, c.want.path);
    } else {
      // Ties the text to the status, as in "403 " for 403, and leaves the wording after it free.
      EXPECT_THAT(std::string(v.refusal_body),
                  StartsWith(std::to_string(c.want.refusal) + " "));
    }
  }
}

// The rows turn on three rules: elements are joined across fields, exactly one is "chunked", and
// it comes last. In "gzip,, chunked," the empty elements are skipped and the count is 1, so it
// passes; "chunked, chunked" counts 2 and fails. Parameters fail because ";" is not a token
// character.
TEST(IsChunkedFramingTest, Table) {
  const struct {
    Values values;
    bool want;
  } cases[] = {
      {{"chunked"}, true},
      {{"Chunked"}, true},
      {{"gzip, chunked"}, true},
      {{"gzip", "chunked"}, true},  // one list across fields
      {{" chunked\t"}, true},
      {{"gzip,, chunked,"}, true},  // empty list elements count for nothing
      {{"chunked;x=1"}, false},
      {{"chunked ;x=1"}, false},
      {{"chunked; x=1"}, false},
      {{"gzip;q=1, chunked"}, false},
      {{"chunked, gzip"}, false},
      {{"chunked, chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{"xchunked"}, false},
      {{"chunked x"}, false},
      {{"\"chunked\""}, false},
      {{"identity"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the fields apart in the message: [gzip][chunked] is two fields, [gzip,
    // chunked] is one.
    for (std::string_view v : c.values) shown.append("[").append(v).append("]");
    EXPECT_EQ(IsChunkedFraming(c.values), c.want) << shown;
  }
}

// A blank or tab counts only right after a line feed. The second row has both within its lines and
// is not folded, while the last shows that a fold in another field counts as much as one in
// Transfer-Encoding.
TEST(HasLineFoldingTest, Table) {
  const struct {
    std::string_view block;
    bool want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a b\r\nX: \tc\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX-Note: a\r\n b\r\nHost: a\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasLineFolding(c.block), c.want) << c.block;
  }
}

}  // namespace
}  // namespace printer_link
