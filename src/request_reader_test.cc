#include "src/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace printer_link {
namespace {

using Stage = RequestReader::Stage;

struct Read {
  Stage stage;
  ReadOutcome outcome;
  std::size_t taken;  // bytes of the input the request took
};

// Offers `input` to a fresh reader as a connection would: what is left
// over, again after each step, with the next piece of at most `piece`
// bytes behind it whenever the reader takes nothing more.
Read ReadInPieces(std::string_view input, std::size_t piece) {
  RequestReader reader;
  std::size_t taken = 0;
  std::size_t received = std::min(input.size(), piece);
  while (reader.stage() != Stage::kDone) {
    const std::size_t n = reader.Take(input.substr(taken, received - taken));
    taken += n;
    if (n > 0) continue;
    if (received == input.size()) break;
    received = std::min(input.size(), received + piece);
  }
  return {reader.stage(), reader.outcome(), taken};
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kSized = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
const std::string kChunkedHead =
    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunked = kChunkedHead + "3\r\nabc\r\n0\r\n";

TEST(RequestReaderTest, EndsWhereTheRequestEndsHoweverItArrives) {
  const std::string big_field(70000, 'v');
  struct Case {
    const char* name;
    std::string input;
    Stage stage;
    ReadOutcome outcome;
    std::size_t taken = 0;  // the request's own bytes
  } cases[] = {
      {"a head, the next request behind it", kGet + kGet, Stage::kDone,
       ReadOutcome::kRequest, kGet.size()},
      {"one empty line in front", "\r\n" + kGet, Stage::kDone,
       ReadOutcome::kRequest, kGet.size() + 2},
      {"a bare line feed in front", "\n" + kGet, Stage::kDone,
       ReadOutcome::kRequest, kGet.size() + 1},
      {"two empty lines in front", "\r\n\r\n" + kGet, Stage::kDone,
       ReadOutcome::kBadRequest, 2},
      {"a sized body", kSized + "hello" + kGet, Stage::kDone,
       ReadOutcome::kRequest, kSized.size() + 5},
      {"a body not yet whole", kSized + "hel", Stage::kBody,
       ReadOutcome::kRequest, kSized.size() + 3},
      {"a chunked body and a trailer", kChunked + "X-Note: n\r\n\r\n" + kGet,
       Stage::kDone, ReadOutcome::kRequest, kChunked.size() + 13},
      // In pieces of one the last chunk's line comes first with nothing
      // behind it, then with one byte more.
      {"an empty chunked body", kChunkedHead + "0\r\n\r\n" + kGet, Stage::kDone,
       ReadOutcome::kRequest, kChunkedHead.size() + 5},
      {"a trailer field over 64 KiB", kChunked + "X-Note: " + big_field + "\r\n\r\n",
       Stage::kDone, ReadOutcome::kTooLarge, 0},
      {"a head field over 64 KiB", "GET / HTTP/1.1\r\nX-Note: " + big_field + "\r\n\r\n",
       Stage::kDone, ReadOutcome::kTooLarge, 0},
      {"a bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Stage::kDone, ReadOutcome::kBadRequest, 0},
      {"a folded field", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n",
       Stage::kDone, ReadOutcome::kBadRequest, 0},
      {"another last coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       Stage::kDone, ReadOutcome::kBadRequest, 0},
      {"part of a head", "GET / HTTP/1.1\r\nHo", Stage::kHead, ReadOutcome::kRequest},
      {"a lone carriage return", "\r", Stage::kStart, ReadOutcome::kRequest, 0},
      // Found by the fuzzer: cut after the line feed, the carriage return
      // waited as if it could still begin the empty line already dropped.
      {"a carriage return behind the line feed dropped", "\n\r", Stage::kDone,
       ReadOutcome::kBadRequest, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read read = ReadInPieces(c.input, piece);
      EXPECT_EQ(read.stage, c.stage);
      EXPECT_EQ(read.outcome, c.outcome);
      // Where reading failed, what it took does not matter: the connection
      // closes. Of a head not yet whole the parser may keep some lines.
      if (c.outcome == ReadOutcome::kRequest && c.stage != Stage::kHead) {
        EXPECT_EQ(read.taken, c.taken);
      }
    }
  }
}

// A connection offers what is left again whenever it moves on to the next
// stage, before it has received more: the parser must not see the bytes it
// left a second time with nothing behind them, nor trip when they come back
// with a single byte more.
TEST(RequestReaderTest, BytesOfferedAgainWithNothingNewWait) {
  const struct {
    const char* name;
    std::string taken;  // what the reader takes at once
    std::string left;   // what it leaves, offered twice
    std::string rest;   // what comes later, a byte at a time
  } cases[] = {
      {"the last chunk's line", kChunkedHead, "0\r\n", "\r\n"},
      {"the last chunk's line and a byte", kChunkedHead, "0\r\n\r", "\n"},
      {"part of a chunk's line", kChunkedHead, "3\r", "\nabc\r\n0\r\n\r\n"},
      {"the last chunk's line after a chunk", kChunkedHead + "3\r\nabc",
       "\r\n0\r\n", "\r\n"},
      {"a trailer", kChunkedHead, "0\r\nX-Note: n\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    std::string received = c.taken + c.left;
    std::size_t taken = 0;
    // Offers what is left until the reader takes nothing more.
    auto offer = [&] {
      while (const std::size_t n = reader.Take(std::string_view(received).substr(taken))) {
        taken += n;
      }
    };
    offer();
    ASSERT_EQ(taken, c.taken.size());
    EXPECT_EQ(reader.Take(std::string_view(received).substr(taken)), 0u);
    for (char byte : c.rest) {
      EXPECT_EQ(reader.stage(), Stage::kBody);
      received += byte;
      offer();
    }
    EXPECT_EQ(reader.stage(), Stage::kDone);
    EXPECT_EQ(reader.outcome(), ReadOutcome::kRequest);
    EXPECT_EQ(taken, received.size());
  }
}

// Offered its request line whole before the head's end, the parser takes
// the fields as they come: a fold it took early still refuses the head,
// wherever the head is cut in two.
TEST(RequestReaderTest, AFoldIsRefusedWhereverTheHeadIsCut) {
  const std::string head = "GET / HTTP/1.1\r\nX-A: b\r\n c\r\nHost: a\r\n\r\n";
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RequestReader reader;
    std::size_t taken = 0;
    for (std::size_t received : {cut, head.size()}) {
      while (const std::size_t n =
                 reader.Take(std::string_view(head).substr(taken, received - taken))) {
        taken += n;
      }
    }
    EXPECT_EQ(reader.stage(), Stage::kDone);
    EXPECT_EQ(reader.outcome(), ReadOutcome::kBadRequest);
  }
}

TEST(RequestReaderTest, StopsAtTheHeadSoThatAWaitingClientCanBeAsked) {
  const std::string head =
      "PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  RequestReader reader;
  EXPECT_EQ(reader.Take(head + "ok"), head.size());
  EXPECT_EQ(reader.stage(), Stage::kBody);
  EXPECT_TRUE(reader.expects_continue());
  EXPECT_EQ(reader.head().method, "PUT");
  EXPECT_EQ(reader.head().target, "/x");
  EXPECT_EQ(reader.Take("ok"), 2u);
  EXPECT_EQ(reader.stage(), Stage::kDone);
  EXPECT_FALSE(reader.expects_continue());

  // Nothing to ask for without a body, nor from an HTTP/1.0 client.
  for (const std::string other :
       {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
        "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"}) {
    RequestReader plain;
    plain.Take(other);
    EXPECT_FALSE(plain.expects_continue()) << other;
  }
}

}  // namespace
}  // namespace printer_link
