// The pedigree file read from memory gives the check of the file and the
// record reader what the file gives them: the same records, tails (to the
// bit) and stops, for the line ends and value forms the reader takes.
#include <bit>
#include <cstring>

#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"

#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

struct Outcome {
  std::vector<std::vector<int32_t>> ints;
  std::vector<uint64_t> tails;  // the bits of every tail value
  std::vector<int64_t> lines;
  bool stopped = false;
  std::string screen;
  bool operator==(const Outcome&) const = default;
};

struct Tricky {
  const char* name;
  const char* text;
  bool inbr;  // a tail item: the given inbreeding coefficient
};

class PedFromMemory : public TvnTest, public ::testing::WithParamInterface<Tricky> {
 protected:
  Outcome read_all(bool held) {
    hold_pedfile_text(held);
    pedigreelist.pheadset = false;  // counted and checked at this opening
    const size_t from = screen_text().size();
    Outcome o;
    try {
      ped::PedReader rd(1);
      const PedLayout lay = ped_layout();
      std::vector<int32_t> ints;
      std::vector<double> tail;
      for (int pass = 0; pass < 2; ++pass, rd.rewind())
        while (rd.next(lay, ints, tail)) {
          o.ints.push_back(ints);
          for (const double x : tail) o.tails.push_back(std::bit_cast<uint64_t>(x));
          o.lines.push_back(rd.line_no());
        }
    } catch (const tavrin_exit&) {
      o.stopped = true;
    }
    hold_pedfile_text(false);
    o.screen = screen_text().substr(from);
    return o;
  }
};

TEST_P(PedFromMemory, SameAsTheFile) {
  const Tricky& c = GetParam();
  filenames.pedfile = "ped.dat";
  pedigreelist.inbrpredef = c.inbr;
  test::write_file(dir() / "ped.dat", c.text);
  const Outcome file = read_all(false);
  const Outcome held = read_all(true);
  EXPECT_EQ(held, file) << "file:\n" << file.screen << "memory:\n" << held.screen;
  EXPECT_TRUE(!file.ints.empty() || file.stopped) << "the case reads nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PedFromMemory,
    ::testing::Values(
        Tricky{"plain", "# head\n1 0 0\n2 0 0\n3 1 2\n", false},
        Tricky{"crlf_and_blank_lines", "1 0 0\r\n\r\n2\t0 0\r\n   \n3 1 2", false},
        Tricky{"lone_cr", "1 0 0\r2 0 0\r3 1 2\r", false},
        Tricky{"signs_and_zeros", "+1 0 0\n2 -0 00\n0000000000000000003 1 2\n", false},
        Tricky{"separators", "1,0,0\n2 0 0,\n", false}, Tricky{"repeats", "1 2*0\n", false},
        Tricky{"fraction", "1 0 0\n2 1.0 0\n", false}, Tricky{"beyond_32_bits", "1 0 0\n2 3000000000 0\n", false},
        Tricky{"signs_inside", "1 0 0\n2 1-1 0\n", false}, Tricky{"surplus", "1 0 0\n2 0 0 5\n", false},
        Tricky{"short", "1 0 0\n2 0\n", false}, Tricky{"letters", "1 0 0\n2 x 0\n", false},
        Tricky{"inbreeding_integers", "1 0 0 0\n2 0 0 -0\n3 1 2 1\n", true},
        Tricky{"inbreeding_reals", "1 0 0 0.25\n2 0 0 .5\n", true},
        Tricky{"inbreeding_missing", "1 0 0 0\n2 0 0\n", true}),
    [](const ::testing::TestParamInfo<Tricky>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvn
