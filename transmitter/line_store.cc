#include "transmitter/line_store.h"

namespace printer_link {

namespace {

// Chunks of this size waste less than one line each at their end.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Slots per block: the index grows without ever copying old slots.
constexpr int kSlotBlockBits = 16;
constexpr std::size_t kSlotBlockSize = std::size_t{1} << kSlotBlockBits;
constexpr std::size_t kSlotBlockMask = kSlotBlockSize - 1;

}  // namespace

LineStore::LineStore() = default;

LineStore::~LineStore() = default;

void LineStore::StartChunk(std::size_t bytes) {
  // A line longer than a chunk gets a chunk of its own size.
  const std::size_t capacity = bytes > kChunkBytes ? bytes : kChunkBytes;
  chunks_.push_back(std::make_unique_for_overwrite<char[]>(capacity));
  chunk_begin_ = chunks_.back().get();
  write_ = chunk_begin_;
  chunk_end_ = chunk_begin_ + capacity;
  chunk_tag_ = static_cast<std::uint64_t>(chunks_.size() - 1) << kOffsetBits;
}

void LineStore::StartSlotBlock() {
  slot_blocks_.push_back(
      std::make_unique_for_overwrite<std::uint64_t[]>(kSlotBlockSize));
  slot_ = slot_blocks_.back().get();
  slot_end_ = slot_ + kSlotBlockSize;
}

std::size_t LineStore::size() const { return count_; }

std::string_view LineStore::Line(std::size_t index) const {
  constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
  const auto slot = [this](std::size_t i) {
    return slot_blocks_[i >> kSlotBlockBits][i & kSlotBlockMask];
  };
  const std::uint64_t here = slot(index);
  const std::uint64_t chunk = here >> kOffsetBits;
  const std::uint64_t end = here & kOffsetMask;
  std::uint64_t begin = 0;
  if (index > 0) {
    const std::uint64_t before = slot(index - 1);
    if ((before >> kOffsetBits) == chunk) begin = before & kOffsetMask;
  }
  return std::string_view(chunks_[chunk].get() + begin,
                          static_cast<std::size_t>(end - begin));
}

void LineStore::Clear() {
  // Swapping with empty vectors gives their memory back too.
  std::vector<std::unique_ptr<char[]>>().swap(chunks_);
  std::vector<std::unique_ptr<std::uint64_t[]>>().swap(slot_blocks_);
  chunk_begin_ = write_ = chunk_end_ = nullptr;
  chunk_tag_ = 0;
  slot_ = slot_end_ = nullptr;
  count_ = 0;
}

}  // namespace printer_link
