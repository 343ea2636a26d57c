// The remembered positions of a subject's pairs of equations: every look-up
// gives the position the search of the pattern gives, on the first pass, on
// the passes that take the remembered offsets and after the pattern has
// changed under them.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "common/numbers.h"
#include "mme/mme_internal.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

// A pattern of n equations with entry (r, c) where (r * 7 + c * 3 + salt) % 4 != 0.
void some_pattern(factor_t& f, int32_t n, int32_t salt) {
  std::set<entry> pat;
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = c + 1; r <= n; ++r)
      if ((r * 7 + c * 3 + salt) % 4 != 0) pat.insert({r, c});
  pattern_of(f, n, pat);
}

TEST(PairHints, EveryLookupFindsThePositionOfTheSearch) {
  const int32_t keep_ns = numbers.nsubject, keep_w = numbers.maxnrgg;
  const int32_t n = 40, w = 5, ns = 30;
  numbers.nsubject = ns;
  numbers.maxnrgg = w;
  mme::prepare_pair_hints();
  // the equations of subject s at its positions 1..w (one repeated, in
  // either order of the positions)
  const auto eq = [&](int32_t s, int32_t a) { return a == w ? 1 + (s * 5) % n : 1 + (s * 11 + a * 7) % n; };
  const auto check_all = [&](const factor_t& f, const char* what) {
    for (int32_t s = 1; s <= ns; ++s) {
      int32_t* h = mme::pair_hints(s);
      ASSERT_NE(h, nullptr);
      for (int32_t a = 1; a <= w; ++a)
        for (int32_t b = 1; b <= w; ++b) {
          const int32_t i = eq(s, a), j = eq(s, b);
          if (a == b || i == j) continue;
          ASSERT_EQ(mme::hinted_pos(f, h, a, b, i, j), factor_pos(f, i, j))
              << what << " subject " << s << " positions " << a << "," << b;
        }
    }
  };
  factor_t f1, f2;
  some_pattern(f1, n, 0);
  some_pattern(f2, n, 1);  // the same equations re-ordered: other rows, other offsets
  check_all(f1, "first pass");
  check_all(f1, "remembered");
  check_all(f2, "new pattern");
  check_all(f2, "new pattern remembered");
  check_all(f1, "first pattern again");
  // positions beyond those remembered are searched
  EXPECT_EQ(mme::hinted_pos(f1, mme::pair_hints(1), w + 1, 1, 3, 9), factor_pos(f1, 3, 9));
  EXPECT_EQ(mme::hinted_pos(f1, nullptr, 1, 2, 3, 9), factor_pos(f1, 3, 9));
  numbers.nsubject = keep_ns;
  numbers.maxnrgg = keep_w;
  mme::prepare_pair_hints();
}

}  // namespace
}  // namespace tvn::test
