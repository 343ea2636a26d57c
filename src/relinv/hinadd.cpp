// Animal-type counts of single-step analyses and the add-on block of a
// "HIN" effect (H-inverse = NRM inverse + dense block of the genotyped).
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"

namespace tvn {

using namespace gin;

// Tallies itvec by type code and derives the block sizes and numbers.nanim from the tally,
// replacing any earlier animal count. An unallocated itvec gives zero for every count.
void count_genos() {
  singlestep_t& ss = singlestep;
  Vec<int32_t>& c = ss.nan_type;
  if (!c.allocated() || c.size() != 9) c.alloc(9);
  c.fill(0);
  const int64_t n = ss.itvec.allocated() ? ss.itvec.size() : 0;
  for (int64_t i = 1; i <= n; ++i) {
    const int32_t t = ss.itvec(i);
    if (t < 1 || t > 9) {
      errl(1, ff("Animal type code outside 1 to 9 =", t));
      errl(2, ff(" ... for animal no.", i, " of the pedigree list"));
      errl(3, ff(" ... valid: 1 not genotyped, 2 genotyped, 3 APY core, 9 phantom group"));
      write_errlines(1, 3, true);
    }
    ++c(t);
  }
  ss.nanim11 = c(1);
  // Phantom groups (9) belong to the dense block along with the genotyped animals, so nanim22 can
  // exceed the genotyped total printed below.
  ss.nanim22 = c(2) + c(3) + c(9);
  numbers.nanim = ss.nanim11 + ss.nanim22;

  const std::string stars(28, '*');
  int l = 1;
  errl(l++, " " + stars + " Count of \"animal\" types " + stars);
  errl(l++, f2("No. of non-genotyped animals ", c(1)));
  errl(l++, f2("No. of genotyped animals in total   ", c(2) + c(3)));
  if (hhinverse.apy_form.substr(0, 6) == "MISZTA") {
    errl(l++, f2("No. of APY \"core\" animals   ", c(3)));
    errl(l++, f2("No. of APY \"non-core\" animals   ", c(2)));
    ss.nanim33 = c(3);
  } else {
    // Without the APY form, core animals are not kept apart. Clearing the count must follow the
    // sums and the printed total above, which still include them.
    c(3) = 0;
    ss.nanim33 = 0;
  }
  if (c(9) > 0) {
    errl(l++, f2("No. of \"phantom\" genetic groups", c(9)));
    geneticgroups.ggphantoms = true;
  }
  errl(l++, f2("Total no. of \"animals\"         ", numbers.nanim));
  errl(l, " ");
  write_errlines(1, l, false);
  if (ss.nanim22 > 0 && ss.nanim11 == 0) screen() << ff("No UNgenotyped animals found ") << '\n';
  if (ss.nanim22 == 0) screen() << ff("No GENOTYPED animals found ") << '\n';
}

// Serves the first "HIN" effect and returns at once if there is none. The order matters:
// count_genos supplies nanim and nanim22 for the allocations, and the numbering must exist before
// the add-on file can be placed.
void get_h22add() {
  int32_t k = 0;
  for (int32_t e = 1; e <= numbers.krand && k == 0; ++e)
    if (rtrim(model.kovrnd(e)) == "HIN") k = e;
  if (k == 0) return;
  singlestep_t& ss = singlestep;
  count_genos();
  // count_genos accepts a missing itvec as zero animals, but the numbering below reads it, so the
  // run ends here.
  if (!ss.itvec.allocated()) {
    errl(1, ff("MAKE_JEQKK needs \"itvec\" and \"ieqkk\" "));
    write_errlines(1, 1, true);
  }
  const int32_t nanim = numbers.nanim;
  alloc_named(ss.ieqkk, "iEQKK", nanim);
  // Block positions follow pedigree order for every type except 1: types 1, 2, 9, 3 get 0, 1, 2,
  // 3. The zero of a type 1 animal is not written here but is relied on below to reject its
  // elements.
  int32_t pos = 0;
  for (int32_t i = 1; i <= nanim; ++i)
    if (ss.itvec(i) != 1) ss.ieqkk(i) = ++pos;
  alloc_named(ss.jeqkk, "JEQKK", ss.nanim22);
  geninverse.jeq_sequen = true;
  int32_t last = 0;
  for (int32_t i = 1; i <= nanim; ++i) {
    const int32_t t = ss.itvec(i);
    // Only genotyped animals get a way back from block position to running number. With types 1,
    // 2, 9, 3, jeqkk(1) = 2 and jeqkk(3) = 4, while position 2, a phantom group, is not set.
    if (t != 2 && t != 3) continue;
    ss.jeqkk(ss.ieqkk(i)) = i;
    if (ss.ieqkk(i) <= last) geninverse.jeq_sequen = false;
    last = ss.ieqkk(i);
  }

  if (ss.h22_incore) {
    const int32_t n2 = ss.nanim22;
    alloc_named(ss.h22add, "H22ADD", n2, n2);
    const std::string file = rtrim(filenames.h22addfile);
    if (!std::filesystem::exists(file)) {
      errl(1, ff("File with add-on block for \"HIN\" effect not found: ", dq(file)));
      write_errlines(1, 1, true);
    }
    RecReader r(file);
    while (r.next()) {
      // Each record is one element: two 4-byte running numbers and an 8-byte value. The length is
      // tested before anything is taken from it.
      if (r.left() < 16) {
        errl(1, ff("***** ERROR : Reading file ", dq(file)));
        errl(2, ff("      record", r.record_number(), " holds", static_cast<int64_t>(r.left()),
                   " bytes - an element takes 16 (animal, animal, value)"));
        write_errlines(1, 2, true);
      }
      const int32_t i = r.get<int32_t>(), j = r.get<int32_t>();
      const double v = r.get<double>();
      const bool ok = i >= 1 && i <= nanim && j >= 1 && j <= nanim;
      // The range test has to come first, because ieqkk may be indexed only with 1 to nanim.
      if (!ok || ss.ieqkk(i) == 0 || ss.ieqkk(j) == 0) {
        errl(1, ff("File ", dq(file), ": element of an animal outside the genotyped block"));
        errl(2, ff("      record", r.record_number(), "  animals =", i, j));
        write_errlines(1, 2, true);
      }
      const int32_t a = ss.ieqkk(i), b = ss.ieqkk(j);
      // The larger position becomes the row, so only the lower triangle is filled, whichever way
      // round the file names the pair. In the example above, animals 2 and 4 have positions 1 and
      // 3 and go to h22add(3, 1). A pair given twice keeps its last value.
      ss.h22add(std::max(a, b), std::min(a, b)) = v;
    }
    r.close();
  }

  if (hhinverse.need_deth) {
    const std::string file = "deth.dat";
    std::ifstream in(file);
    std::string line, all;
    // Lines are joined with a blank so that numbers on neighbouring lines stay separate; the first
    // value read is used, wherever it stands.
    for (int64_t n = 0; read_text_line(in, line, file, n); ++n) all += line + ' ';
    double v = 0;
    FreeReader fr(all);
    // A file that cannot be opened sets the stream's fail state but not end of file, so the eof
    // test turns it away along with a reading that broke off early.
    if (!in.eof() || fr.next(v) != ReadStatus::ok) {
      errl(1, ff("Log determinant for \"HIN\" effect: cannot read a number from ", dq(file)));
      write_errlines(1, 1, true);
    }
    geninverse.detginv(k) = v;  // log determinant of H itself
    hhinverse.deth = v;
  }
}

}  // namespace tvn
