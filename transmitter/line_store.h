// A compact, append-only list of text lines, each stored with its line feed.
// Holds millions of cleaned G-code lines without a heap block per line.
#ifndef PRINTER_LINK_TRANSMITTER_LINE_STORE_H_
#define PRINTER_LINK_TRANSMITTER_LINE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace printer_link {

class LineStore {
 public:
  // The longest line Append takes: with its line feed it fills a chunk.
  static constexpr std::size_t kMaxLineBytes = (std::size_t{1} << 21) - 1;

  LineStore();
  ~LineStore();
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Appends `line` followed by one line feed. REQUIRES: `line` holds no line
  // feed and at most kMaxLineBytes bytes. Throws std::bad_alloc.
  void Append(std::string_view line);

  // Number of lines stored.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Line `index` (< size()) with its line feed; valid until the next Clear().
  std::string_view Line(std::size_t index) const;

  // Removes every line and gives the memory back.
  void Clear();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_LINE_STORE_H_
