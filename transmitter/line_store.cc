#include "transmitter/line_store.h"

#include <cstring>
#include <vector>

namespace printer_link {

namespace {

// Text lives in chunks of this size, each line whole inside one chunk, so
// growing never copies text and waste stays below one line per chunk.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// One 64-bit slot per line: the index of its chunk above kOffsetBits and the
// offset in that chunk where the line (with its line feed) ends. The line
// begins where the previous line in the same chunk ends, or at the chunk's
// start, so no separate length is needed.
constexpr int kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

// Slots live in fixed blocks, so the index grows without a large copy.
constexpr int kSlotBlockBits = 16;
constexpr std::size_t kSlotBlockSize = std::size_t{1} << kSlotBlockBits;
constexpr std::size_t kSlotBlockMask = kSlotBlockSize - 1;

}  // namespace

struct LineStore::Rep {
  std::vector<std::unique_ptr<char[]>> chunks;
  std::size_t chunk_used = 0;      // bytes filled in chunks.back()
  std::size_t chunk_capacity = 0;  // size of chunks.back()
  std::vector<std::unique_ptr<std::uint64_t[]>> slot_blocks;
  std::size_t count = 0;

  std::uint64_t Slot(std::size_t index) const {
    return slot_blocks[index >> kSlotBlockBits][index & kSlotBlockMask];
  }
};

LineStore::LineStore() : rep_(std::make_unique<Rep>()) {}

LineStore::~LineStore() = default;

void LineStore::Append(std::string_view line) {
  Rep& r = *rep_;
  const std::size_t need = line.size() + 1;
  if (r.chunk_capacity - r.chunk_used < need) {
    // A line longer than a chunk gets a chunk of its own size.
    const std::size_t capacity = need > kChunkBytes ? need : kChunkBytes;
    r.chunks.push_back(std::make_unique_for_overwrite<char[]>(capacity));
    r.chunk_capacity = capacity;
    r.chunk_used = 0;
  }
  char* dest = r.chunks.back().get() + r.chunk_used;
  if (!line.empty()) std::memcpy(dest, line.data(), line.size());
  dest[line.size()] = '\n';
  r.chunk_used += need;

  if ((r.count & kSlotBlockMask) == 0) {
    r.slot_blocks.push_back(
        std::make_unique_for_overwrite<std::uint64_t[]>(kSlotBlockSize));
  }
  r.slot_blocks.back()[r.count & kSlotBlockMask] =
      (static_cast<std::uint64_t>(r.chunks.size() - 1) << kOffsetBits) |
      r.chunk_used;
  ++r.count;
}

std::size_t LineStore::size() const { return rep_->count; }

std::string_view LineStore::Line(std::size_t index) const {
  const Rep& r = *rep_;
  const std::uint64_t slot = r.Slot(index);
  const std::uint64_t chunk = slot >> kOffsetBits;
  const std::uint64_t end = slot & kOffsetMask;
  std::uint64_t begin = 0;
  if (index > 0) {
    const std::uint64_t previous = r.Slot(index - 1);
    if ((previous >> kOffsetBits) == chunk) begin = previous & kOffsetMask;
  }
  return std::string_view(r.chunks[chunk].get() + begin,
                          static_cast<std::size_t>(end - begin));
}

void LineStore::Clear() { *rep_ = Rep(); }

}  // namespace printer_link
