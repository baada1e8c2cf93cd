#include "transmitter/line_store.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/page_memory.h"

namespace printer_link {

namespace {

// Text lives in chunks of this size, each line whole inside one, so growing
// never moves text and the waste at a chunk's end stays below one line.
// Chunks and slot blocks are aligned OS blocks that may use large pages:
// faulting in small pages would cost more than the cleaning that fills them.
constexpr int kChunkBits = 21;
constexpr std::size_t kChunkBytes = std::size_t{1} << kChunkBits;
static_assert(kChunkBytes % kPageBlockBytes == 0);
static_assert(LineStore::kMaxLineBytes + 1 == kChunkBytes);

// Lines are placed in one position space where chunk u starts at
// u << kChunkBits. Each line has a 32-bit slot: where it ends, less one,
// counted from its group's 64-bit base. A line begins where the line before
// it ends, or at its chunk's start. A line takes under two chunks' worth of
// positions (itself plus the waste it leaves behind), so a group of 1024
// lines spans under 2^32 positions and every slot fits.
constexpr int kGroupBits = 10;
static_assert((std::uint64_t{2} << kChunkBits << kGroupBits) <=
              (std::uint64_t{1} << 32));

// Slots live in fixed blocks, so the index grows without copying old slots.
constexpr int kSlotBlockBits = 19;
constexpr std::size_t kSlotBlockSize = std::size_t{1} << kSlotBlockBits;
constexpr std::size_t kSlotBlockMask = kSlotBlockSize - 1;
static_assert(kSlotBlockBits >= kGroupBits);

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

// Copies `size` bytes as memcpy does. Most G-code lines are short, and two
// overlapping fixed-size copies inline cost less than a call to memcpy.
inline void CopyLine(char* to, const char* from, std::size_t size) {
  if (size >= 16 && size <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + size - 16, from + size - 16, 16);
  } else if (size >= 32 && size <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + size - 32, from + size - 32, 32);
  } else if (size >= 8 && size < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size > 0) {
    std::memcpy(to, from, size);
  }
}

}  // namespace

struct LineStore::Rep {
  std::vector<PageBlock> chunks;
  char* chunk_begin = nullptr;  // start of chunks.back()
  char* write = nullptr;        // where the next line goes
  char* chunk_end = nullptr;
  std::uint64_t chunk_position = 0;  // of chunk_begin

  std::vector<PageBlock> slot_blocks;
  std::vector<std::uint64_t> group_bases;
  std::uint32_t* slot = nullptr;  // the next line's slot
  std::uint32_t* group_end = nullptr;
  // Turns the offset where a line ends in the current chunk into its slot.
  std::uint64_t slot_bias = 0;
  std::size_t count = 0;

  void StartChunk() {
    chunks.emplace_back(kChunkBytes);
    chunk_begin = write = chunks.back().data<char>();
    chunk_end = chunk_begin + kChunkBytes;
    chunk_position = static_cast<std::uint64_t>(chunks.size() - 1) << kChunkBits;
    if (!group_bases.empty()) slot_bias = chunk_position - group_bases.back() - 1;
  }

  void StartGroup() {
    if ((count & kSlotBlockMask) == 0) {
      slot_blocks.emplace_back(kSlotBlockSize * sizeof(std::uint32_t));
      slot = slot_blocks.back().data<std::uint32_t>();
    }
    group_end = slot + (std::size_t{1} << kGroupBits);
    const std::uint64_t base =
        chunk_position + static_cast<std::uint64_t>(write - chunk_begin);
    group_bases.push_back(base);
    slot_bias = chunk_position - base - 1;
  }

  // Appends where the line needs a new chunk or group.
  void AppendSlowly(std::string_view line) {
    const std::size_t need = line.size() + 1;
    if (static_cast<std::size_t>(chunk_end - write) < need) StartChunk();
    if (slot == group_end) StartGroup();
    if (!line.empty()) std::memcpy(write, line.data(), line.size());
    write[line.size()] = '\n';
    write += need;
    *slot++ = SlotFor(write);
    ++count;
  }

  // The slot of a line that ends just before `end` in the current chunk.
  std::uint32_t SlotFor(const char* end) const {
    const std::uint64_t slot_value =
        static_cast<std::uint64_t>(end - chunk_begin) + slot_bias;
    assert(slot_value <= UINT32_MAX);
    return static_cast<std::uint32_t>(slot_value);
  }

  // Where line `index` ends in the position space.
  std::uint64_t End(std::size_t index) const {
    return group_bases[index >> kGroupBits] + 1 +
           slot_blocks[index >> kSlotBlockBits]
               .data<std::uint32_t>()[index & kSlotBlockMask];
  }
};

LineStore::LineStore() : rep_(std::make_unique<Rep>()) {}

LineStore::~LineStore() = default;

void LineStore::Append(std::string_view line) {
  assert(line.size() <= kMaxLineBytes);
  Rep& r = *rep_;
  const std::size_t need = line.size() + 1;
  if (static_cast<std::size_t>(r.chunk_end - r.write) < need ||
      r.slot == r.group_end) {
    r.AppendSlowly(line);
    return;
  }
  CopyLine(r.write, line.data(), line.size());
  r.write[line.size()] = '\n';
  r.write += need;
  *r.slot++ = r.SlotFor(r.write);
  ++r.count;
}

std::size_t LineStore::size() const { return rep_->count; }

std::string_view LineStore::Line(std::size_t index) const {
  const Rep& r = *rep_;
  const std::uint64_t end = r.End(index);
  const std::uint64_t chunk_index = (end - 1) >> kChunkBits;
  const char* text = r.chunks[chunk_index].data<char>();
  std::uint64_t begin = chunk_index << kChunkBits;
  if (index > 0) begin = std::max(begin, r.End(index - 1));
  return std::string_view(text + (begin - (chunk_index << kChunkBits)),
                          static_cast<std::size_t>(end - begin));
}

// A fresh Rep, so the old one's chunks and slot blocks are freed.
void LineStore::Clear() { *rep_ = Rep(); }

}  // namespace printer_link
