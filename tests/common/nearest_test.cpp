// Edit distances between words and the known words nearest to a word.
#include "common/nearest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvn {
namespace {

struct DistanceCase {
  const char* a;
  const char* b;
  int d;
};

TEST(Nearest, EditDistanceKnownAnswers) {
  const DistanceCase cases[] = {
      {"kitten", "sitting", 3},      // two changes and an insertion
      {"--blpu", "--blup", 1},       // neighbours swapped
      {"BSOLVE-SPN", "bsolve-snp", 1},  // case ignored
      {"", "abc", 3},
      {"abc", "", 3},
      {"ca", "abc", 3},  // a swap is not undone by an insertion between the two
      {"same", "same", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

TEST(Nearest, NearestFirstTiesInTheOrderGivenEachOnce) {
  const std::vector<std::string> known = {"--best", "--blup", "--bad", "--blup", "--hinv"};
  EXPECT_EQ(nearest_words("--blpu", known), (std::vector<std::string>{"--blup", "--best", "--bad"}));  // 1, 3, 3
  EXPECT_EQ(nearest_words("--blpu", known, 1), (std::vector<std::string>{"--blup"}));
  EXPECT_EQ(quoted_words({"--blup", "--bad"}), "\"--blup\" \"--bad\"");
}

}  // namespace
}  // namespace tvn
