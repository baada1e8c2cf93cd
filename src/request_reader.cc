#include "src/request_reader.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace printer_link {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A request body type that keeps nothing.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using RequestMessage = http::request<DiscardBody>;

// How a parse that failed with `ec` went. The parser takes HTTP/1.0 and
// HTTP/1.1 only; other versions are malformed to it.
ReadOutcome OutcomeOf(const beast::error_code& ec) {
  return ec == http::error::header_limit ? ReadOutcome::kTooLarge
                                         : ReadOutcome::kBadRequest;
}

std::vector<std::string_view> AllFields(const RequestMessage& header,
                                        std::string_view name) {
  std::vector<std::string_view> values;
  auto [first, last] = header.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    values.emplace_back(it->value().data(), it->value().size());
  }
  return values;
}

}  // namespace

struct RequestReader::Parser {
  Parser() {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Parses what it can of `input`; `*too_large` when the header container
  // refuses a field over 64 KiB, in the head or in a chunked body's
  // trailer.
  std::size_t Put(std::string_view input, beast::error_code& ec, bool* too_large) {
    try {
      return parser.put(asio::const_buffer(input.data(), input.size()), ec);
    } catch (const std::length_error&) {
      *too_large = true;
      return 0;
    }
  }

  http::request_parser<DiscardBody> parser;
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {}
RequestReader::~RequestReader() = default;

std::size_t RequestReader::Take(std::string_view input) {
  // The parser wants what it left only with more behind it. A connection
  // that moves on to the next stage offers it again before it reads, and
  // the last chunk's line, seen a second time alone, trips a parser check.
  if (input.size() <= left_) return 0;
  left_ = 0;
  switch (stage_) {
    case Stage::kStart:
      return TakeStart(input);
    case Stage::kHead:
      return TakeHead(input);
    case Stage::kBody:
      return TakeBody(input);
    case Stage::kDone:
      break;
  }
  return 0;
}

// Clients may send one empty line after a body; a second one is the
// request's own.
std::size_t RequestReader::TakeStart(std::string_view input) {
  // A lone "\r" may begin the one empty line dropped; once that is gone, it
  // begins the head, as it would have in the same offer.
  if (input.empty() || (!skipped_ && input == "\r")) return 0;
  std::size_t taken = 0;
  if (!skipped_) taken = input.starts_with("\r\n") ? 2 : input.starts_with('\n') ? 1 : 0;
  skipped_ = taken > 0;
  if (input.size() == taken) return taken;
  stage_ = Stage::kHead;
  return taken + TakeHead(input.substr(taken));
}

// The raw block is looked at as it leaves the input, as the parser keeps
// folded fields only unfolded. It may leave a field or more at a time: when
// the first offer holds the request line, the parser takes the lines as
// they come.
std::size_t RequestReader::TakeHead(std::string_view input) {
  beast::error_code ec;
  bool too_large = false;
  const std::size_t used = parser_->Put(input, ec, &too_large);
  head_bytes_ += used;
  folded_ = folded_ || HasLineFolding(input.substr(0, used));
  if (too_large) {
    Finish(ReadOutcome::kTooLarge);
  } else if (parser_->parser.is_header_done()) {
    // The parser lets a few bytes past its limit through; the block is
    // counted here exactly.
    if (head_bytes_ > kHeaderLimit) {
      Finish(ReadOutcome::kTooLarge);
    } else if (folded_) {
      Finish(ReadOutcome::kBadRequest);
    } else {
      // Only a chunked body can be read when Transfer-Encoding is present:
      // with any other last coding the body would be read as the next
      // request.
      const auto codings = AllFields(parser_->parser.get(), "Transfer-Encoding");
      if (!codings.empty() &&
          !(parser_->parser.chunked() && IsChunkedFraming(codings))) {
        Finish(ReadOutcome::kBadRequest);
      } else if (parser_->parser.is_done()) {
        Finish(ReadOutcome::kRequest);
      } else {
        stage_ = Stage::kBody;
      }
    }
  } else if (ec == http::error::need_more) {
    left_ = input.size() - used;
  } else if (ec) {
    Finish(OutcomeOf(ec));
  }
  return used;
}

std::size_t RequestReader::TakeBody(std::string_view input) {
  std::size_t taken = 0;
  while (!parser_->parser.is_done()) {
    const std::string_view rest = input.substr(taken);
    // Once the parser (Boost 1.81) has seen a first chunk that is the last
    // as "0\r\n" alone, it asserts that the chunk comes back as five bytes
    // or more, so one byte more trips it: those three, on which it would
    // only ask for more, wait for the end of the body.
    if (!body_begun_ && parser_->parser.chunked() && rest == "0\r\n") return taken;
    beast::error_code ec;
    bool too_large = false;
    const std::size_t used = parser_->Put(rest, ec, &too_large);
    taken += used;
    body_begun_ = body_begun_ || used > 0;
    if (too_large) {
      Finish(ReadOutcome::kTooLarge);
      return taken;
    }
    if (ec == http::error::need_more) {
      left_ = rest.size() - used;
      return taken;
    }
    if (ec) {
      Finish(OutcomeOf(ec));
      return taken;
    }
    if (used == 0) return taken;
  }
  Finish(ReadOutcome::kRequest);
  return taken;
}

void RequestReader::Finish(ReadOutcome outcome) {
  outcome_ = outcome;
  stage_ = Stage::kDone;
}

RequestHead RequestReader::head() const {
  const RequestMessage& header = parser_->parser.get();
  RequestHead head;
  head.method = std::string_view(header.method_string().data(),
                                 header.method_string().size());
  head.target = std::string_view(header.target().data(), header.target().size());
  head.version = header.version();
  head.keep_alive = header.keep_alive();
  head.hosts = AllFields(header, "Host");
  head.origins = AllFields(header, "Origin");
  head.fetch_sites = AllFields(header, "Sec-Fetch-Site");
  return head;
}

bool RequestReader::expects_continue() const {
  const RequestMessage& header = parser_->parser.get();
  return stage_ == Stage::kBody && header.version() >= 11 &&
         beast::iequals(header[http::field::expect], "100-continue");
}

}  // namespace printer_link
