// A text file held in memory: the values of its plain lines as the
// free-format reader reads them, every other line (and a plain line whose
// items do not all convert) left to be read from its text.
#include "common/linetext.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

class LineText : public TvnTest {
 protected:
  linetext::Text load(const std::string& text, linetext::Kind kind) {
    test::write_file(dir() / "held.txt", text);
    linetext::Text t;
    EXPECT_TRUE(t.load((dir() / "held.txt").string(), int64_t{1} << 30, 1000, kind));
    return t;
  }
};

// What a pass over the file reads from a line: its values, or none (-1)
// when a value does not read as one of the kind.
std::vector<double> read_line(std::string_view s, linetext::Kind kind, bool& ok) {
  std::vector<double> v;
  FreeReader r(s);
  ReadStatus st;
  if (kind == linetext::Kind::integers) {
    int32_t x = 0;
    while ((st = r.next(x)) == ReadStatus::ok) v.push_back(x);
  } else {
    double x = 0;
    while ((st = r.next(x)) == ReadStatus::ok) v.push_back(x);
  }
  ok = st == ReadStatus::end;
  return v;
}

TEST_F(LineText, PlainLinesKeepTheirValues) {
  const std::string text =
      "1 2 3\n"
      "  -7\t40  \n"
      "\n"
      "5 1-2 6\n"        // plain characters, an item that is no integer
      "8, 9\n"           // a separator: read from its text
      "2147483647 -2147483648 0\n"
      "2147483648 1\n"   // beyond 4 bytes
      "-0 +3 4\n";
  const linetext::Text t = load(text, linetext::Kind::integers);
  ASSERT_EQ(t.lines(), 8);
  const std::vector<int32_t> nv{3, 2, 0, -1, -1, 3, -1, 3};
  for (int64_t k = 0; k < t.lines(); ++k) EXPECT_EQ(t.nvalues(k), nv[static_cast<size_t>(k)]) << "line " << k;
  EXPECT_EQ(std::vector<double>(t.values(0), t.values(0) + 3), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(std::vector<double>(t.values(1), t.values(1) + 2), (std::vector<double>{-7, 40}));
  EXPECT_EQ(std::vector<double>(t.values(5), t.values(5) + 3), (std::vector<double>{2147483647, -2147483648.0, 0}));
  EXPECT_FALSE(std::signbit(t.values(7)[0]));  // the integer -0 is 0
  EXPECT_EQ(t.values(7)[1], 3);
  int32_t first = 0;
  EXPECT_TRUE(t.first_int(1, first));
  EXPECT_EQ(first, -7);
  EXPECT_FALSE(t.first_int(3, first));

  const linetext::Text r = load("1.5 -0 2e\n3.25 1-3 .5\n7 x\n\n", linetext::Kind::reals);
  EXPECT_EQ(r.nvalues(0), -1);  // "2e" is no real
  ASSERT_EQ(r.nvalues(1), 3);
  EXPECT_EQ(std::vector<double>(r.values(1), r.values(1) + 3), (std::vector<double>{3.25, 1e-3, 0.5}));
  EXPECT_EQ(r.nvalues(2), -1);
  EXPECT_EQ(r.nvalues(3), 0);
  EXPECT_TRUE(r.first_int(1, first) == false);  // "3.25" is no integer
}

// Lines the program has just written, handed over with their integers,
// are kept as loading the written file keeps them; integers that do not
// describe the lines leave the lines to be converted as read.
TEST_F(LineText, WrittenLinesKeptAsTheFileLoaded) {
  std::string text;
  std::vector<int32_t> ints;
  for (int32_t k = 0; k < 20000; ++k) {
    const int32_t v[3] = {k + 1, k % 7 == 0 ? 0 : k / 2, k % 5 == 0 ? -3 : 2 * k};
    char b[64];
    std::snprintf(b, sizeof b, "%16d%16d%16d\n", v[0], v[1], v[2]);
    text += b;
    ints.insert(ints.end(), v, v + 3);
  }
  const linetext::Text loaded = load(text, linetext::Kind::integers);
  const std::string path = (dir() / "held.txt").string();
  for (const bool described : {true, false}) {
    linetext::Text t;
    std::vector<int32_t> given = ints;
    if (!described) given.pop_back();
    ASSERT_TRUE(t.adopt_integers(path, std::string(text), given, 3, int64_t{1} << 30, 1000));
    EXPECT_TRUE(t.same_as(path));
    ASSERT_EQ(t.lines(), loaded.lines());
    for (int64_t k = 0; k < t.lines(); ++k) {
      ASSERT_EQ(t.line(k), loaded.line(k)) << k;
      ASSERT_EQ(t.nvalues(k), loaded.nvalues(k)) << k;
      ASSERT_EQ(std::vector<double>(t.values(k), t.values(k) + 3), std::vector<double>(loaded.values(k), loaded.values(k) + 3)) << k;
      int32_t a = 0, b = 0;
      ASSERT_EQ(t.first_int(k, a), loaded.first_int(k, b)) << k;
      ASSERT_EQ(a, b) << k;
    }
  }
  linetext::Text t;
  EXPECT_FALSE(t.adopt_integers(path, std::string(text), ints, 3, 1000, 1000));  // beyond the limit
  EXPECT_TRUE(t.empty());
}

// Many tiles of lines, plain lines that do not convert among them: at every
// thread count each line holds the values the reader gives, bit for bit,
// or none where the reader fails.
class LineTextStress : public LineText {};

TEST_F(LineTextStress, ManyTilesAtAnyThreadCount) {
  for (const linetext::Kind kind : {linetext::Kind::integers, linetext::Kind::reals}) {
    std::string text;
    for (int k = 0; k < 50000; ++k) {
      const std::string a = std::to_string(k), b = std::to_string((k * 7919) % 100003);
      if (k % 997 == 0) text += a + " 1-2 " + b + "\n";
      else if (k % 1009 == 0) text += a + " " + b + " 3e\n";
      else if (k % 613 == 0) text += a + ", " + b + "\n";
      else if (k % 401 == 0) text += "\n";
      else if (k % 3 == 0) text += "-" + a + "\t" + b + " 0.25\n";
      else text += a + " " + b + (k % 2 ? "\n" : " -0\n");
    }
    const int saved = omp_get_max_threads();
    std::vector<std::vector<double>> one;
    std::vector<int32_t> nv_one;
    for (const int nt : {1, 2, 4, 8, 15}) {
      omp_set_num_threads(nt);
      const linetext::Text t = load(text, kind);
      std::vector<std::vector<double>> got;
      std::vector<int32_t> nv;
      for (int64_t k = 0; k < t.lines(); ++k) {
        nv.push_back(t.nvalues(k));
        got.emplace_back(t.nvalues(k) > 0 ? std::vector<double>(t.values(k), t.values(k) + t.nvalues(k))
                                          : std::vector<double>{});
      }
      if (nt == 1) {
        one = got;
        nv_one = nv;
        ASSERT_EQ(t.lines(), 50000);
        int64_t failed = 0;
        for (int64_t k = 0; k < t.lines(); ++k) {
          bool ok = false;
          const std::vector<double> want = read_line(t.line(k), kind, ok);
          const bool plain = t.line(k).find(',') == std::string_view::npos;
          if (nv[static_cast<size_t>(k)] < 0) {
            ++failed;
            EXPECT_TRUE(!ok || !plain) << "line " << k;
            continue;
          }
          ASSERT_TRUE(ok) << "line " << k;
          ASSERT_EQ(got[static_cast<size_t>(k)].size(), want.size()) << "line " << k;
          EXPECT_EQ(std::memcmp(got[static_cast<size_t>(k)].data(), want.data(), want.size() * sizeof(double)), 0)
              << "line " << k;
        }
        EXPECT_GT(failed, 100);
      } else {
        EXPECT_EQ(nv, nv_one) << nt << " threads";
        bool same = got.size() == one.size();
        for (size_t k = 0; same && k < got.size(); ++k)
          same = got[k].size() == one[k].size() &&
                 std::memcmp(got[k].data(), one[k].data(), got[k].size() * sizeof(double)) == 0;
        EXPECT_TRUE(same) << nt << " threads";
      }
    }
    omp_set_num_threads(saved);
  }
}

}  // namespace
}  // namespace tvn
