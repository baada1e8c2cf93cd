#include "transmitter/line_store.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

// Lines of many lengths, enough to fill several text chunks and index blocks,
// with lines that do not fit in what is left of a chunk, and lines of the
// longest kind, each filling a chunk exactly (two in a row among them).
std::vector<std::string> VariedLines() {
  constexpr std::size_t kLongest = LineStore::kMaxLineBytes;
  std::vector<std::string> lines;
  for (int i = 0; i < 700000; ++i) {
    std::size_t length = (static_cast<std::size_t>(i) * 7919) % 61;
    if (i % 5000 == 17) length = 60000;
    if (i == 150000 || i == 150001 || i == 600000) length = kLongest;
    if (i == 150002) length = kLongest - 1;
    lines.push_back(std::string(length, static_cast<char>('a' + i % 26)));
  }
  lines[4] = "";  // an empty line is stored as a bare line feed
  return lines;
}

TEST(LineStoreTest, EveryLineComesBackWithItsLineFeed) {
  const std::vector<std::string> lines = VariedLines();
  LineStore store;
  EXPECT_TRUE(store.empty());
  for (const std::string& line : lines) store.Append(line);
  ASSERT_EQ(store.size(), lines.size());
  EXPECT_FALSE(store.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(store.Line(i), lines[i] + "\n") << "line " << i;
  }
}

TEST(LineStoreTest, LinesStayPutWhileAppending) {
  LineStore store;
  store.Append("G28");
  const std::string_view first = store.Line(0);
  for (int i = 0; i < 200000; ++i) store.Append("G1 X1 Y1 Z1");
  EXPECT_EQ(first, "G28\n");
  EXPECT_EQ(first.data(), store.Line(0).data());
}

TEST(LineStoreTest, ClearEmptiesAndStoreIsReusable) {
  LineStore store;
  for (int i = 0; i < 100000; ++i) store.Append("G1 X" + std::to_string(i));
  store.Clear();
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.size(), 0u);
  store.Append("M84");
  store.Append("");
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.Line(0), "M84\n");
  EXPECT_EQ(store.Line(1), "\n");
}

}  // namespace
}  // namespace printer_link
