#include "transmitter/line_store.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/page_memory.h"

namespace printer_link {

namespace {

// Text lives in chunks of this size, each line whole inside one, so growing
// never moves text and the waste at a chunk's end stays below one line.
// Chunks and slot blocks are large aligned pages from the OS: faulting in
// small pages would cost more than the cleaning that fills them.
constexpr std::size_t kChunkBytes = kPageBlockBytes;

// Each line has one 64-bit slot: its chunk's index above kOffsetBits and the
// offset where the line (with its line feed) ends in that chunk. It begins
// where the line before it ends, or at its chunk's start.
constexpr int kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

// Slots live in fixed blocks, so the index grows without copying old slots.
constexpr int kSlotBlockBits = 18;
constexpr std::size_t kSlotBlockSize = std::size_t{1} << kSlotBlockBits;
constexpr std::size_t kSlotBlockMask = kSlotBlockSize - 1;

// Owns one block from AllocatePages.
class PageBlock {
 public:
  explicit PageBlock(std::size_t bytes)
      : data_(AllocatePages(bytes)), bytes_(bytes) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  PageBlock(PageBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
  PageBlock& operator=(PageBlock&&) = delete;
  ~PageBlock() { FreePages(data_, bytes_); }

  template <typename T>
  T* data() const { return static_cast<T*>(data_); }

 private:
  void* data_;
  std::size_t bytes_;
};

}  // namespace

struct LineStore::Rep {
  std::vector<PageBlock> chunks;
  char* chunk_begin = nullptr;  // start of chunks.back()
  char* write = nullptr;        // where the next line goes
  char* chunk_end = nullptr;
  std::uint64_t chunk_tag = 0;  // index of chunks.back() << kOffsetBits

  std::vector<PageBlock> slot_blocks;
  std::uint64_t* slot = nullptr;  // the next line's slot
  std::uint64_t* slot_end = nullptr;
  std::size_t count = 0;

  void StartChunk(std::size_t bytes) {
    // A line longer than a chunk gets a chunk of its own size.
    const std::size_t capacity = bytes > kChunkBytes ? bytes : kChunkBytes;
    chunks.emplace_back(capacity);
    chunk_begin = write = chunks.back().data<char>();
    chunk_end = chunk_begin + capacity;
    chunk_tag = static_cast<std::uint64_t>(chunks.size() - 1) << kOffsetBits;
  }

  void StartSlotBlock() {
    slot_blocks.emplace_back(kSlotBlockSize * sizeof(std::uint64_t));
    slot = slot_blocks.back().data<std::uint64_t>();
    slot_end = slot + kSlotBlockSize;
  }

  std::uint64_t Slot(std::size_t index) const {
    return slot_blocks[index >> kSlotBlockBits]
        .data<std::uint64_t>()[index & kSlotBlockMask];
  }
};

LineStore::LineStore() : rep_(std::make_unique<Rep>()) {}

LineStore::~LineStore() = default;

void LineStore::Append(std::string_view line) {
  Rep& r = *rep_;
  const std::size_t need = line.size() + 1;
  if (static_cast<std::size_t>(r.chunk_end - r.write) < need) r.StartChunk(need);
  if (r.slot == r.slot_end) r.StartSlotBlock();
  if (!line.empty()) std::memcpy(r.write, line.data(), line.size());
  r.write[line.size()] = '\n';
  r.write += need;
  *r.slot++ = r.chunk_tag | static_cast<std::uint64_t>(r.write - r.chunk_begin);
  ++r.count;
}

std::size_t LineStore::size() const { return rep_->count; }

std::string_view LineStore::Line(std::size_t index) const {
  const Rep& r = *rep_;
  const std::uint64_t here = r.Slot(index);
  const std::uint64_t chunk = here >> kOffsetBits;
  const std::uint64_t end = here & kOffsetMask;
  std::uint64_t begin = 0;
  if (index > 0) {
    const std::uint64_t before = r.Slot(index - 1);
    if ((before >> kOffsetBits) == chunk) begin = before & kOffsetMask;
  }
  return std::string_view(r.chunks[chunk].data<char>() + begin,
                          static_cast<std::size_t>(end - begin));
}

// A fresh Rep, so the old one's chunks and slot blocks are freed.
void LineStore::Clear() { *rep_ = Rep(); }

}  // namespace printer_link
