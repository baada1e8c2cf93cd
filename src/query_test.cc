#include "src/query.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

struct QueryCase {
  const char* raw;
  QueryValues want;
};

TEST(ParseQueryTest, SplitsDecodesAndDropsMalformedPairs) {
  const QueryCase cases[] = {
      {"", {}},
      {"filepath=a;b", {{"filepath", "a"}, {"b", ""}}},
      {"filepath=a%3Bb", {{"filepath", "a;b"}}},
      {"filepath=C:%5Cg+code%2Bx.gcode",
       {{"filepath", "C:\\g code+x.gcode"}}},
      {"a=1&&;b=2&", {{"a", "1"}, {"b", "2"}}},
      {"k=x=y", {{"k", "x=y"}}},
      {"=v", {{"", "v"}}},
      {"a+b%20c=d", {{"a b c", "d"}}},
      // A malformed escape drops its pair only, whether in key or value.
      {"portname=%zz&x=1", {{"x", "1"}}},
      {"port%G1name=COM3&x=1", {{"x", "1"}}},
      {"a=%4", {}},
      {"a=%", {}},
      {"a=50%&b=%41", {{"b", "A"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=%e2%82%AC", {{"a", "\xe2\x82\xac"}}},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
  }
}

TEST(QueryValueTest, FirstValueWinsAndKeysAreCaseSensitive) {
  Request r;
  r.query = ParseQuery("offsetValue=-1.5&offsetValue=2&portname=%zz&OffsetValue=9");
  EXPECT_EQ(r.QueryValue("offsetValue"), "-1.5");
  EXPECT_EQ(r.QueryValue("OffsetValue"), "9");
  EXPECT_EQ(r.QueryValue("offsetvalue"), "");
  EXPECT_EQ(r.QueryValue("portname"), "");  // dropped for its bad escape
}

}  // namespace
}  // namespace printer_link
