// The data file read from memory gives the passes what the file gives them:
// the same records, counts and stops, for the line ends, continuations and
// value forms the free-format reader takes; a changed file is taken afresh.
#include <omp.h>

#include <cstring>

#include "data/data.h"

#include "data_fixture.h"

namespace tvn {
namespace {

using test::DataTest;
using test::data_layout;
using test::PassRec;

// One pass: the used records, the counters and the screen, or the stop.
struct Outcome {
  std::vector<PassRec> recs;
  int64_t ndatrec = 0, ndatsub = 0;
  bool stopped = false;
  std::string screen;
  bool operator==(const Outcome&) const = default;
};

// Restores the reading from memory at the end of a test.
struct HeldAgain {
  ~HeldAgain() { hold_datfile_text(true); }
};

struct Tricky {
  const char* name;
  const char* text;
  int32_t ncol;  // values of a record of each of the two traits
};

class FromMemory : public DataTest, public ::testing::WithParamInterface<Tricky> {
 protected:
  Outcome run_pass(bool held) {
    const HeldAgain again;
    hold_datfile_text(held);
    const size_t from = screen_text().size();
    Outcome o;
    try {
      o.recs = pass();
    } catch (const tavrin_exit&) {
      o.stopped = true;
      close_datfile(1);
    }
    o.ndatrec = datafile.ndatrec;
    o.ndatsub = datafile.ndatsub;
    o.screen = screen_text().substr(from);
    return o;
  }
};

TEST_P(FromMemory, SameAsTheFile) {
  const Tricky& c = GetParam();
  data_layout(2, c.ncol);
  options.details = true;  // the first records echoed
  data(c.text);
  const Outcome file = run_pass(false);
  const Outcome held = run_pass(true);
  EXPECT_EQ(held, file) << "file:\n" << file.screen << "memory:\n" << held.screen;
  EXPECT_TRUE(!file.recs.empty() || file.stopped) << "the case reads nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromMemory,
    ::testing::Values(
        Tricky{"crlf", "1 1 2.5\r\n2 2 3\r\n", 3}, Tricky{"lone_cr", "1 1 2.5\r2 2 3\r1 3 4", 3},
        Tricky{"no_last_end", "1 1 2\n2 2 3", 3}, Tricky{"blank_lines", "\n1 1 2\n\n   \n2 2 3\n\n", 3},
        Tricky{"continued", "1 1\n\n 2.5 7\n2\n2 3 8\n", 4},
        Tricky{"values_after_record_dropped", "1 1 2 99 98\n2 2 3 x y\n", 3},
        Tricky{"text_after_record", "1 1 2\n2 2 3 x y\n", 3},
        Tricky{"short_line", "1 1 2\n2 2\n1 3 4\n", 3},
        Tricky{"decimal_comma", "1 1 2\n2 2 3\n2 2 3,5\n", 3},
        Tricky{"further_values_differ", "1 1 2 7\n1 2 3 8\n1 3 4\n", 3},
        Tricky{"tabs_and_forms", "1\t1\t1.5D-3\n2 2 1.0-3\n+1 3 -.5e+2\n2 4 7.\n", 3},
        Tricky{"long_digits", "1 1 3.14159265358979323846\n2 2 123456789012345678\n", 3},
        Tricky{"separators", "1,1,2\n2, 2 ,3\n1 3 4,\n", 3}, Tricky{"repeats", "1 2*5\n2 3*1.5 9\n", 3},
        Tricky{"quoted", "1 '1' 2\n", 3}, Tricky{"comment_after_values", "1 1 2 # note 3\n2 2 3\n", 3},
        Tricky{"trait_code_real", "1 1 2\n1.0 2 3\n", 3}, Tricky{"trait_code_signed", "+2 1 2\n-1 2 3\n", 3},
        Tricky{"bad_value", "1 1 2\n1 2 2e\n", 3}, Tricky{"null_value", "1 1 2\n1,,3\n", 3},
        Tricky{"slash", "1 1 2\n1 2 /\n", 3}, Tricky{"slash_after_values", "1 1 2 /\n2 2 3\n", 3},
        Tricky{"incomplete_last", "1 1 2\n2 5\n", 3}, Tricky{"trait_too_large", "1 1 2\n3 1 2\n", 3},
        Tricky{"huge_integer_code", "1 1 2\n99999999999 1 2\n", 3}),
    [](const ::testing::TestParamInfo<Tricky>& i) { return std::string(i.param.name); });

// Lines cut across the tiles of the line split: a "\r\n" whose two halves
// fall into two tiles is one line end, at any thread count.
TEST_F(DataTest, LineEndAcrossTilesIsOneEnd) {
  data_layout(1, 3);
  std::string text;
  const size_t tile = size_t{1} << 20;
  for (int k = 0; text.size() + 32 < tile; ++k) text += "1 " + std::to_string(k % 1000) + " 2.5\r\n";
  text += "1 7 3" + std::string(tile - 1 - (text.size() + 5), ' ') + "\r\n";  // its '\r' ends the tile
  ASSERT_EQ(text[tile - 1], '\r');
  for (int k = 0; k < 5000; ++k) text += "1 " + std::to_string(k) + " 4\n";
  data(text);
  const HeldAgain again;
  hold_datfile_text(false);
  const auto want = pass();
  hold_datfile_text(true);
  const int saved = omp_get_max_threads();
  for (const int nt : {1, 4}) {
    omp_set_num_threads(nt);
    hold_datfile_text(false);  // converted afresh at this thread count
    hold_datfile_text(true);
    EXPECT_EQ(pass(), want) << nt << " threads";
    EXPECT_EQ(datafile.ndatrec, static_cast<int64_t>(want.size()));
  }
  omp_set_num_threads(saved);
}

// A file rewritten between two passes, to the same size, is read afresh:
// a short one, and one of several parts (the file is read by the team in
// parts of 4 MB) changed only in its last line, at 1 and 4 threads.
TEST_F(DataTest, ChangedFileReadAfresh) {
  data_layout(1, 3);
  data("1 1 2\n1 2 3\n");
  EXPECT_EQ(pass(), (std::vector<PassRec>{{1, {1, 1, 2}}, {1, {1, 2, 3}}}));
  data("1 1 5\n1 2 6\n");
  EXPECT_EQ(pass(), (std::vector<PassRec>{{1, {1, 1, 5}}, {1, {1, 2, 6}}}));
  std::string text;
  for (int k = 0; text.size() < (size_t{9} << 20); ++k) text += "1 " + std::to_string(k % 100000) + " 2.5\n";
  const int saved = omp_get_max_threads();
  for (const int nt : {1, 4}) {
    omp_set_num_threads(nt);
    data(text + "1 3 7\n");
    EXPECT_EQ(pass().back(), (PassRec{1, {1, 3, 7}})) << nt << " threads";
    data(text + "1 3 8\n");
    const auto recs = pass();
    EXPECT_EQ(recs.back(), (PassRec{1, {1, 3, 8}})) << nt << " threads";
    EXPECT_EQ(static_cast<int64_t>(recs.size()), datafile.ndatrec);
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

using test::DataTest;
using test::data_layout;
using test::PassRec;

// Records equal bit for bit (a value's sign of zero and its last bit count).
bool same_bits(const std::vector<PassRec>& a, const std::vector<PassRec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].iq != b[k].iq || a[k].v.size() != b[k].v.size()) return false;
    if (std::memcmp(a[k].v.data(), b[k].v.data(), a[k].v.size() * sizeof(double)) != 0) return false;
  }
  return true;
}

// A file of more than a million lines, split and converted by the team in
// many tiles: every thread count hands the pass the records of one thread,
// bit for bit, and those are the values written (exact in binary) where the
// line is plain, the file's where it is not (separators, a comment, line
// ends "\r\n").
class DataTextStress : public DataTest {};

TEST_F(DataTextStress, HeldTextOfAMillionLinesAtAnyThreadCount) {
  data_layout(1, 3);
  constexpr int nline = 1200000;
  std::string text;
  text.reserve(size_t{16} << 20);
  for (int k = 0; k < nline; ++k) {
    const std::string code = std::to_string(k % 100000);
    const std::string x = std::to_string(k % 1000) + (k % 4 == 1 ? ".25" : k % 4 == 2 ? ".5" : "");
    if (k % 9973 == 0) text += "1," + code + "," + x + "\n";
    else if (k % 7919 == 0) text += "1 " + code + " " + x + " # note\r\n";
    else if (k % 3 == 0) text += "1 " + code + " " + x + "e0 \n";
    else text += "1 " + code + " 0." + std::to_string(k % 9973 + 1) + "7\n";
  }
  data(text);
  const HeldAgain again;
  hold_datfile_text(false);
  const auto want = pass();
  ASSERT_EQ(static_cast<int64_t>(want.size()), nline);
  for (const int k : {0, 3, 6, 9, 7919, 9973, 1199997}) {  // the values exact in binary
    const double x = (k % 1000) + (k % 4 == 1 ? 0.25 : k % 4 == 2 ? 0.5 : 0.0);
    EXPECT_EQ(want[static_cast<size_t>(k)], (PassRec{1, {1, static_cast<double>(k % 100000), x}})) << "line " << k;
  }
  const int saved = omp_get_max_threads();
  std::vector<PassRec> one;
  for (const int nt : {1, 2, 4, 8, 15}) {
    omp_set_num_threads(nt);
    hold_datfile_text(false);  // loaded afresh at this thread count
    hold_datfile_text(true);
    const auto got = pass();
    if (nt == 1) {
      one = got;
      EXPECT_TRUE(same_bits(one, want)) << "memory against the file";
    } else {
      EXPECT_TRUE(same_bits(got, one)) << nt << " threads";
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace tvn
