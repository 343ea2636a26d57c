// The remembered positions of a subject's pairs of equations: every look-up
// gives the position the search of the pattern gives, on the first pass, on
// the passes that take the remembered positions and after the pattern has
// changed under them, also when a pass takes them unchecked in the pattern
// it was set up for.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <set>
#include <string>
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

// Remembered positions for ns subjects of w positions while one lives.
class hint_table {
 public:
  hint_table(int32_t ns, int32_t w) : ns_(numbers.nsubject), w_(numbers.maxnrgg) {
    numbers.nsubject = ns;
    numbers.maxnrgg = w;
    mme::prepare_pair_hints();
  }
  ~hint_table() {
    numbers.nsubject = ns_;
    numbers.maxnrgg = w_;
    mme::prepare_pair_hints();
  }

 private:
  int32_t ns_, w_;
};

// Every pair of positions a != b of subjects 1..ns (eq(s, a): the equation
// at position a) looked up by hinted_pos in f as factor_pos finds it.
template <class Eq>
void check_subjects(const factor_t& f, int32_t ns, int32_t w, const Eq& eq, const std::string& what) {
  for (int32_t s = 1; s <= ns; ++s) {
    int64_t* h = mme::pair_hints(s);
    ASSERT_NE(h, nullptr);
    for (int32_t a = 1; a <= w; ++a)
      for (int32_t b = 1; b <= w; ++b) {
        const int32_t i = eq(s, a), j = eq(s, b);
        if (a == b || i == j) continue;
        ASSERT_EQ(mme::hinted_pos(f, h, a, b, i, j), factor_pos(f, i, j))
            << what << " subject " << s << " positions " << a << "," << b;
      }
  }
}

TEST(PairHints, EveryLookupFindsThePositionOfTheSearch) {
  const int32_t n = 40, w = 5, ns = 30;
  const hint_table table(ns, w);
  // the equations of subject s at its positions 1..w (one repeated, in
  // either order of the positions)
  const auto eq = [&](int32_t s, int32_t a) { return a == w ? 1 + (s * 5) % n : 1 + (s * 11 + a * 7) % n; };
  const auto check_all = [&](const factor_t& f, const char* what) { check_subjects(f, ns, w, eq, what); };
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
}

// Passes, each set up for a pattern (pair_hints_in), in the order a run may
// meet them: the same pattern again, another storage of the same pattern, a
// new pattern, the first again, and a pattern changed in place in the same
// storage between passes. Every look-up in a pass, the first of a pair and
// those that take the remembered position, gives the position of the search.
TEST(PairHints, PassesOverChangingPatternsFindThePositionsOfTheSearch) {
  const int32_t n = 40, w = 5, ns = 30;
  const hint_table table(ns, w);
  const auto eq = [&](int32_t s, int32_t a) { return 1 + (s * 13 + a * 5) % n; };
  factor_t f1, f1copy, f2, g;
  some_pattern(f1, n, 0);
  some_pattern(f1copy, n, 0);
  some_pattern(f2, n, 1);
  some_pattern(g, n, 2);
  struct pass_t {
    const factor_t* f;
    int salt;  // >= 0: g given pattern salt before the pass
    const char* what;
  };
  const std::vector<pass_t> passes = {
      {&f1, -1, "first pattern"},        {&f1, -1, "first pattern again"},
      {&f1copy, -1, "a copy of it"},     {&f2, -1, "a new pattern"},
      {&f1, -1, "the first again"},      {&g, -1, "another storage"},
      {&g, 3, "changed in place"},       {&g, 3, "changed pattern again"},
      {&g, 2, "changed back in place"},
  };
  for (const auto& [f, salt, what] : passes) {
    if (salt >= 0) some_pattern(g, n, salt);
    const mme::pair_hints_in in(*f);
    for (int rep = 0; rep < 2; ++rep)
      check_subjects(*f, ns, w, eq, std::string(what) + " look-up " + std::to_string(rep));
    // in a pass set up for one storage, another is checked against its own pattern
    if (f == &f1) {
      int64_t* h = mme::pair_hints(1);
      const int32_t i = eq(1, 2), j = eq(1, 1);
      ASSERT_EQ(mme::hinted_pos(f2, h, 2, 1, i, j), factor_pos(f2, i, j)) << what;
    }
  }
}

// A pattern of 100000 equations, so large that the team compares it with
// the one the positions were found in, and copies it, in several chunks:
// at 1, 2, 4, 8 and 15 threads, one row of one column changed in place (in
// the first, a middle or the last chunk of the subscripts) makes the next
// pass forget what it remembered, and a pass on the pattern as it stands
// keeps it; every look-up gives the position of the search.
TEST(PairHintsStress, APatternChangedInAnyChunkIsToldFromTheOneBefore) {
  const int32_t n = 100000, w = 3, ns = 60;
  const hint_table table(ns, w);
  // column c holds rows c+1, c+2 and c+3; subject s the equations c, c+1
  // and c+3 of its column c
  std::vector<std::vector<int32_t>> rows(static_cast<size_t>(n) + 1);
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = c + 1; r <= std::min(n, c + 3); ++r) rows[static_cast<size_t>(c)].push_back(r);
  const auto column = [&](int32_t s) { return 1 + (s - 1) * ((n - 10) / (ns - 1)); };
  const auto eq = [&](int32_t s, int32_t a) { return column(s) + (a == 1 ? 0 : a == 2 ? 1 : 3); };
  factor_t f;
  make_pattern(f, n, rows, std::vector<bool>(static_cast<size_t>(n) + 1, false));
  for (const int threads : {1, 2, 4, 8, 15}) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (const int32_t s0 : {1, ns / 2, ns}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, subject " << s0);
      {
        const mme::pair_hints_in in(f);
        check_subjects(f, ns, w, eq, "remembered");
      }
      // row c+3 of column c becomes c+4: the pair (c, c+3) of subject s0
      // leaves the pattern, its remembered position with it
      const int32_t c = column(s0);
      const int64_t at = f.ixvec2(c) + 2;
      ASSERT_EQ(f.ixsub(at), c + 3);
      f.ixsub(at) = c + 4;
      ASSERT_EQ(factor_pos(f, c, c + 3), 0);
      {
        const mme::pair_hints_in in(f);
        check_subjects(f, ns, w, eq, "changed in place");
        check_subjects(f, ns, w, eq, "changed, remembered");
      }
      f.ixsub(at) = c + 3;
      {
        const mme::pair_hints_in in(f);
        check_subjects(f, ns, w, eq, "changed back");
      }
    }
    omp_set_num_threads(before);
  }
}

}  // namespace
}  // namespace tvn::test
