// Reading one HTTP request, head and body, from bytes in memory: a
// connection hands over what it has received, and reads more while the
// reader wants it. Knows no socket, so that a fuzzer can drive it alone.
// The body is read and dropped: handlers never read bodies, and memory must
// not grow with what a client sends.
#ifndef PRINTER_LINK_SRC_REQUEST_READER_H_
#define PRINTER_LINK_SRC_REQUEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/request_check.h"

namespace printer_link {

// A request's header block may hold this much, start line included.
inline constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;

class RequestReader {
 public:
  enum class Stage {
    kStart,  // before the request line: one empty line in front is dropped
    kHead,   // the request line has begun; the head is not yet whole
    kBody,   // the head is whole and well framed; the body is not
    kDone,   // outcome() says how reading ended
  };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can of `input`, the bytes received and not yet taken
  // (those a previous call left come first), and returns how many it took;
  // what it leaves is offered again with more bytes behind it, and offered
  // again without, waits for them. It stops at the end of the head, so that
  // a client waiting for "100 Continue" can be asked before its body is
  // read. Once kDone, takes nothing: the rest belongs to the next request.
  // Throws std::bad_alloc only.
  std::size_t Take(std::string_view input);

  Stage stage() const { return stage_; }

  // How reading ended, once kDone. A client that goes before is known to
  // the connection alone.
  ReadOutcome outcome() const { return outcome_; }

  // The head as received, as far as it was read: whole from kBody on. It
  // points into the reader.
  RequestHead head() const;

  // The client may wait to be asked for its body ("Expect: 100-continue"
  // in an HTTP/1.1 head whose body is still to come).
  bool expects_continue() const;

 private:
  struct Parser;

  std::size_t TakeStart(std::string_view input);
  std::size_t TakeHead(std::string_view input);
  std::size_t TakeBody(std::string_view input);
  void Finish(ReadOutcome outcome);

  std::unique_ptr<Parser> parser_;
  Stage stage_ = Stage::kStart;
  ReadOutcome outcome_ = ReadOutcome::kRequest;
  std::size_t head_bytes_ = 0;  // of the head, taken so far
  std::size_t left_ = 0;        // what the parser last left for more to come
  bool skipped_ = false;        // an empty line in front was dropped
  bool folded_ = false;         // the head taken so far holds a folded field
  bool body_begun_ = false;     // some of the body has been taken
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_REQUEST_READER_H_
