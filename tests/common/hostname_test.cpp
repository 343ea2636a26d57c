// The machine named on the log's machine line: which source wins, and what
// counts as no name.
#include <gtest/gtest.h>

#include <string>

#include "common/messages.h"

namespace {

TEST(MachineName, FirstGivenSourceWins) {
  const std::string long_name(101, 'h');
  const std::string cut(100, 'h');
  struct Case {
    const char* hostname;
    const char* host;
    const char* system;
    std::string name;
  } cases[] = {
      {"breeder01", "herd", "node7", "breeder01"},
      {"breeder01  ", nullptr, nullptr, "breeder01"},  // trailing blanks go
      {nullptr, "herd", "node7", "herd"},
      {"   ", "herd", "node7", "herd"},  // blank counts as unset
      {"", "", "node7", "node7"},
      {nullptr, nullptr, "node7", "node7"},
      {long_name.c_str(), "herd", "node7", "herd"},  // overlong HOSTNAME passed over
      {nullptr, long_name.c_str(), nullptr, cut},    // HOST cut to 100
      {nullptr, nullptr, long_name.c_str(), cut},
      {nullptr, nullptr, nullptr, "Host name could not be determined"},
      {"", " ", "", "Host name could not be determined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hostname ? c.hostname : "(unset)") + " / " +
                 (c.host ? c.host : "(unset)") + " / " + (c.system ? c.system : "(none)"));
    EXPECT_EQ(tvn::machine_name(c.hostname, c.host, c.system), c.name);
  }
}

}  // namespace
