// A compact, append-only list of text lines, each stored with its line feed.
// Holds millions of cleaned G-code lines without a heap block per line.
#ifndef PRINTER_LINK_TRANSMITTER_LINE_STORE_H_
#define PRINTER_LINK_TRANSMITTER_LINE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace printer_link {

class LineStore {
 public:
  LineStore();
  ~LineStore();
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Appends `line` (which holds no line feed) followed by one line feed.
  void Append(std::string_view line);

  // Number of lines stored.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Line `index` (< size()) with its line feed; valid until the next Clear().
  std::string_view Line(std::size_t index) const;

  // Removes every line and gives the memory back.
  void Clear();

 private:
  // Text lives in chunks, each line whole inside one, so growing never moves
  // text. Each line has one 64-bit slot in fixed-size blocks: its chunk's
  // index in the high bits and the offset where it ends in that chunk; it
  // begins where the line before it ends, or at its chunk's start.
  static constexpr int kOffsetBits = 40;

  void StartChunk(std::size_t bytes);
  void StartSlotBlock();

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_begin_ = nullptr;  // start of chunks_.back()
  char* write_ = nullptr;        // where the next line goes
  char* chunk_end_ = nullptr;
  std::uint64_t chunk_tag_ = 0;  // index of chunks_.back() << kOffsetBits

  std::vector<std::unique_ptr<std::uint64_t[]>> slot_blocks_;
  std::uint64_t* slot_ = nullptr;  // the next line's slot
  std::uint64_t* slot_end_ = nullptr;
  std::size_t count_ = 0;
};

// Inline: the cleaning of a large file calls this millions of times.
inline void LineStore::Append(std::string_view line) {
  const std::size_t need = line.size() + 1;
  if (static_cast<std::size_t>(chunk_end_ - write_) < need) StartChunk(need);
  if (slot_ == slot_end_) StartSlotBlock();
  if (!line.empty()) std::memcpy(write_, line.data(), line.size());
  write_[line.size()] = '\n';
  write_ += need;
  *slot_++ = chunk_tag_ | static_cast<std::uint64_t>(write_ - chunk_begin_);
  ++count_;
}

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_LINE_STORE_H_
