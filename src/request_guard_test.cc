/*
 * Two tables drive the two guard functions: the first pairs a host string with whether it names
 * the loopback host, the second pairs a whole GuardInput with the verdict. The loops use
 * EXPECT_EQ, so a failing row is reported by its host or name and the later rows still run. The
 * views in the rows point at string literals, which outlive the loops.
 */
#include "src/request_guard.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

// The whole name has to match: "localhost.evil.example" and "127.0.0.1.nip.io" start with a
// loopback name and are still refused. A port must be digits, an IPv6 address needs its brackets,
// and blanks around the value are ignored.
TEST(IsLoopbackHostTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},       {"localhost:8000", true},
      {"LocalHost:8000", true},  {"127.0.0.1", true},
      {"127.0.0.1:8000", true},  {"[::1]", true},
      {"[::1]:8000", true},      {" localhost:8000 ", true},
      {"", false},               {"evil.example", false},
      {"evil.example:8000", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:8000", false},
      {"localhost:80a", false},  {"::1", false},
      {"[::1]x", false},         {"user@localhost", false},
      {"192.168.1.20:8000", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(IsLoopbackHost(host), want) << host;
  }
}

// Rows fill `input` by position: host, authority, origins, then fetch_sites.
struct GuardCase {
  const char* name;
  GuardInput input;
  bool allowed;
};

TEST(IsRequestAllowedTest, Table) {
  using Values = std::vector<std::string_view>;
  const GuardCase cases[] = {
      {"native client", {"localhost:8000", std::nullopt, {}, {}}, true},
      {"HTTP/1.0 without Host", {std::nullopt, std::nullopt, {}, {}}, true},
      {"rebound DNS name", {"attacker.example:8000", std::nullopt, {}, {}},
       false},
      {"absolute target on another host",
       {"localhost:8000", "attacker.example", {}, {}}, false},
      {"absolute target on loopback", {"localhost", "127.0.0.1:8000", {}, {}},
       true},
      {"remote page", {"localhost:8000", std::nullopt,
                       Values{"https://attacker.example"}, {}}, false},
      {"remote page on a port", {"localhost:8000", std::nullopt,
                                 Values{"http://attacker.example:8000"}, {}},
       false},
      {"sandboxed or opaque origin",
       {"localhost:8000", std::nullopt, Values{"null"}, {}}, false},
      {"local web app", {"localhost:8000", std::nullopt,
                         Values{"http://localhost:3000"}, Values{"same-site"}},
       true},
      {"local web app on another loopback name",
       {"127.0.0.1:8000", std::nullopt, Values{"https://[::1]:5173"},
        Values{"cross-site"}}, true},
      {"file page", {"localhost:8000", std::nullopt, Values{"file://"}, {}},
       true},
      {"desktop app scheme",
       {"localhost:8000", std::nullopt, Values{"app://host-ui"}, {}}, true},
      {"one of two origins remote",
       {"localhost:8000", std::nullopt,
        Values{"http://localhost", "http://attacker.example"}, {}}, false},
      {"cross-site without origin",
       {"localhost:8000", std::nullopt, {}, Values{"cross-site"}}, false},
      {"cross-site without origin, other case",
       {"localhost:8000", std::nullopt, {}, Values{" Cross-Site"}}, false},
      {"same-origin without origin",
       {"localhost:8000", std::nullopt, {}, Values{"same-origin"}}, true},
      {"typed in the address bar",
       {"localhost:8000", std::nullopt, {}, Values{"none"}}, true},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(IsRequestAllowed(c.input), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace printer_link
