// Pedigree tests: a pedigree list filled by hand and the lines of a file.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/hash_tables.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Builds the inputs and expected output that the pedigree tests share. fill_list writes a pedigree
// list straight into the global tables, so look-ups can be tested without a file. PedRun instead
// prepares the global model and leaves the test to write its pedigree and data files with ped and
// records before the code under test reads them. The remaining helpers read a written file back as
// lines and form the statistics lines it should hold.
struct Trio {
  int32_t id, sire, dam;
};

// The full pedigree list of the given animals (identities ascending, parents
// among them or 0), as the pedigree list leaves it.
inline void fill_list(std::vector<Trio> t) {
  // Rows are numbered by sorted position, so the caller may pass the animals in any order. With
  // animals 5, 9, 12 (parents 5 and 9) and 40 (sire 12), row 3 gets sire 1 and dam 2, and row 4
  // gets sire 3 and dam 0.
  std::sort(t.begin(), t.end(), [](const Trio& a, const Trio& b) { return a.id < b.id; });
  const int32_t n = static_cast<int32_t>(t.size());
  auto& pl = pedigreelist;
  numbers.nanim = n;
  pl.idvec.alloc_b(Bounds{0, n});
  pl.idvec(0) = numbers.ibig;
  pl.jdvec.alloc(n);
  pl.kdvec.alloc(n);
  // Turns an identity into its row by a linear search. ADD_FAILURE marks the test as failed but
  // does not end it, so an unlisted parent goes on as 0, the code for unknown.
  const auto run = [&](int32_t id) -> int32_t {
    if (id == 0) return 0;
    for (int32_t i = 0; i < n; ++i)
      if (t[i].id == id) return i + 1;
    ADD_FAILURE() << "parent " << id << " not listed";
    return 0;
  };
  for (int32_t i = 1; i <= n; ++i) pl.idvec(i) = t[i - 1].id;
  for (int32_t i = 1; i <= n; ++i) {
    pl.jdvec(i) = run(t[i - 1].sire);
    pl.kdvec(i) = run(t[i - 1].dam);
  }
}

inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> v;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A statistics line: label from column 2, "=" in column 45, the count in 10
// columns and, when pct >= 0, the percentage in 7 columns and "%".
inline std::string stat_line(const std::string& label, long count, double pct = -1) {
  std::string s = " " + label;
  // resize pads a short label and cuts a long one at 44 characters, which keeps "=" in column 45
  // whatever the label.
  s.resize(44, ' ');
  char b[40];
  std::snprintf(b, sizeof b, "=%10ld", count);
  s += b;
  // The default of -1 leaves the percentage out, so a true 0 still prints as 0.0%.
  if (pct >= 0) {
    std::snprintf(b, sizeof b, "%7.1f%%", pct);
    s += b;
  }
  return s;
}

}  // namespace tvn::test

#include "data/data_fixture.h"

namespace tvn::test {

// A run with a pedigree file "ped.dat" and a data file "data.dat" of one
// trait, records "1 animal y", one random effect "animal" in column 2 with
// the given structure; small hash lists.
class PedRun : public DataTest {
 protected:
  // Neither file is written here: a test calls ped and records itself, and may call
  // genetic_effects again to replace the single NRM effect.
  void SetUp() override {
    DataTest::SetUp();
    data_layout(1, 3);
    genetic_effects({"NRM"});
    filenames.pedfile = "ped.dat";
    options.pedigrees = true;
    hash_tables.mlevels = 10007;
  }
  void genetic_effects(std::initializer_list<const char*> codes) {
    random_effects(codes);
    // krand sizes the arrays below and is read after random_effects has taken the codes; the loop
    // fills entries 1 to the number of codes, so krand must not be smaller.
    const int32_t kr = numbers.krand;
    model.kranno.alloc(kr, 1);
    mudmap.rn_dcolno.alloc(kr, 1);
    model.krandom.alloc_b(Bounds{0, kr});
    model.diagonal.alloc_b(Bounds{0, kr});
    model.kkfit.alloc_b(Bounds{0, kr});
    model.ngeneff.alloc(1);
    int k = 0;
    for (const char* c : codes) {
      ++k;
      model.kranno(k, 1) = k;
      mudmap.rn_dcolno(k, 1) = 2;
      model.krandom(k) = k == 1 ? "animal" : "effect" + std::to_string(k);
      model.kkfit(k) = 1;
      const std::string s = c;
      // Only NRM and SEX count as genetic effects: the codes {"NRM", "NRM"} raise ngeneff(1) by 2.
      if (s == "NRM" || s == "SEX") ++model.ngeneff(1);
    }
  }
  void ped(const std::string& text) { write_file(dir() / "ped.dat", text); }
  // Data records: one per identity and count.
  void records(const std::vector<std::pair<int32_t, int32_t>>& recs) {
    // The pair {3, 2} gives the lines "1 3 1.5" and "1 3 2.5"; a count of 0 gives no line.
    std::string s;
    for (auto [id, n] : recs)
      for (int32_t j = 0; j < n; ++j) s += "1 " + std::to_string(id) + " " + std::to_string(j + 1) + ".5\n";
    data(s);
  }
  bool shows(const std::string& t) const { return screen_text().find(t) != std::string::npos; }
};

// The statistics section of the ten-animal pedigree of the tests, hand
// counted: animals 1..10 with parents (0 0) (0 0) (0 0) (1 2) (1 2) (1 3)
// (4 5) (4 6) (0 6) (7 8), records on 3:1 4:2 6:1 7:3 8:8 10:25, animal 9
// pruned, minimum numbers of records 1, 2 and 3, random effect k.
inline std::vector<std::string> ten_animal_section(int k) {
  // Only the title depends on k. Its text takes 50 characters for a k of up to three digits, and
  // stars fill it to 78.
  char title[80];
  std::snprintf(title, sizeof title, "*****Pedigree Structure for random effect :  %3d  ", k);
  std::string t = title;
  t.resize(78, '*');
  // The percentages have different bases. Animals with a minimum number of records are set against
  // the 6 that have records, so 4 gives 66.7, while the lines on sibs and offspring use the 9
  // animals left after pruning, so 7 gives 77.8. The lines "... in the data" return to the base of
  // 6, where 5 gives 83.3.
  return {
      "",
      t,
      " Original no. of animals                    =        10",
      " No. of animals after pruning               =         9",
      " ... proportion (%) remaining               =      90.0",
      "",
      stat_line("No. of levels w/out records", 3),
      stat_line("No. of levels with records", 6, 100.0),
      "  ...  1 record(s)                          =         2   33.3%",
      stat_line(" ...  2 record(s) ", 1, 16.7),
      stat_line(" ...  3 record(s) ", 1, 16.7),
      stat_line(" ... 7-10 record(s) ", 1, 16.7),
      stat_line(" ... >20 record(s) ", 1, 16.7),
      "   ",
      // m = 1
      stat_line("Minimum no. of records specified", 1),
      stat_line("No. of animals with at least  1 records", 6, 100.0),
      " No. of parents which have  progeny which ",
      "    have at least  1 records                =         8",
      " No. of animals with at least  1 records",
      stat_line("   themselves or on a parent ", 6),
      " No. of animals with at least  1 records",
      stat_line("   themselves, on a parent or sib(s)", 7, 77.8),
      stat_line("   ... in the data", 6, 100.0),
      // m = 2
      stat_line("Minimum no. of records specified", 2),
      stat_line("No. of animals with at least  2 records", 4, 66.7),
      " No. of parents which have  progeny which ",
      "    have at least  2 records                =         7",
      " No. of animals with at least  2 records",
      stat_line("   themselves or on a parent ", 4),
      " No. of animals with at least  2 records",
      stat_line("   themselves, on a parent or sib(s)", 6, 66.7),
      stat_line("   ... in the data", 5, 83.3),
      // m = 3
      stat_line("Minimum no. of records specified", 3),
      stat_line("No. of animals with at least  3 records", 3, 50.0),
      " No. of parents which have  progeny which ",
      "    have at least  3 records                =         5",
      " No. of animals with at least  3 records",
      stat_line("   themselves or on a parent ", 3),
      " No. of animals with at least  3 records",
      stat_line("   themselves, on a parent or sib(s)", 3, 33.3),
      stat_line("   ... in the data", 3, 50.0),
      "  ",
      stat_line("No. of animals w/out offspring", 1, 11.1),
      stat_line("No. of animals with offspring", 8, 88.9),
      stat_line(" ... and records ", 5, 55.6),
      "  ",
      stat_line("No. of animals with unknown sire", 3),
      stat_line("No. of animals with unknown dam", 3),
      stat_line("No. of animals with both parents unknown", 3),
      " No. of animals with records                =",
      stat_line(" ... and unknown sire", 1),
      stat_line(" ... and unknown dam", 1),
      stat_line(" ... and both parents unknown", 1),
      stat_line("No. of sires", 3),
      stat_line(" ... with progeny in the data", 3),
      stat_line(" ... with records & progeny in data", 2),
      stat_line("No. of dams", 5),
      stat_line(" ... with progeny in the data", 5),
      stat_line(" ... with records & progeny in data", 3),
      "",
      " No. of animals with known/unpruned grand-parents",
      stat_line(" ... with paternal grandsire ", 3),
      stat_line(" ... with paternal granddam ", 3),
      stat_line(" ... with maternal grandsire ", 3),
      stat_line(" ... with maternal granddam ", 3),
  };
}

}  // namespace tvn::test
