// The marker-count file: the three forms, records in any order, and the
// damaged files that stop the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/model.h"
#include "genomic/genomic_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Eight animals with gaps between their IDs; five are genotyped (one APY
// core animal, numbered like the others by the full inverse).
const std::vector<int32_t> kIds = {101, 103, 105, 107, 109, 111, 113, 115};
// Parallel to kIds: entry k is the type of animal kIds[k]. Any type but 1 counts as genotyped
// here, which gives 103, 105, 109, 111 and 113; animal 109 has the type 3. The damaged-file cases
// rely on 107 having type 1.
const std::vector<int32_t> kTypes = {1, 2, 2, 1, 3, 2, 2, 1};
// Messages expected below spell this number out, as in "5 of the 7 counts" or the 11 bytes of a
// record (4 for the ID and 7 counts), so a change here means changing those texts too.
constexpr int kSnp = 7;

// Holds the records of the five genotyped animals in a shuffled file order. A test writes them in
// some form, names the file, reads it and compares the matrix with the same records.
class Markers : public GenomicTest {
 protected:
  // The base set-up has to come first, since animals() and the counts build on it. Counts are
  // drawn for all eight animals and with two columns more than nsnp, so that a test can write
  // records longer than the part that is used.
  void SetUp() override {
    GenomicTest::SetUp();
    animals(kIds, kTypes);
    // nsnp is the number of counts used and msnp the number in a record of the file. They are
    // equal here; the test of longer records raises msnp alone.
    mems.nsnp = mems.msnp = kSnp;
    const Counts c = random_counts(8, kSnp + 2, 7u);
    // Rows of c belonging to type-1 animals are skipped, so the five records keep nine counts
    // each. Tests that need records of exactly kSnp counts resize them first.
    for (size_t a = 0; a < kIds.size(); ++a)
      if (kTypes[a] != 1) recs_.push_back({kIds[a], c[a]});
    // The fixed seed makes the order repeatable. Expected messages depend on it: animal 103 has to
    // be the third record and 105 the fifth, so another seed, or another shuffle algorithm in the
    // standard library, would call for other IDs in those texts.
    std::shuffle(recs_.begin(), recs_.end(), std::mt19937(3u));
  }
  // Every genotyped animal's counts in the row of its running number.
  void expect_rows_by_running_number(int ncounts = kSnp) {
    // The shape is asserted before any element is read. A failed ASSERT leaves only this helper,
    // not the test that called it.
    ASSERT_EQ(mems.xmm2.extent(1), 5);
    ASSERT_EQ(mems.xmm2.extent(2), ncounts);
    for (const auto& r : recs_) {
      // The row is found in two steps: the ID is looked up in the sorted kIds, and the result
      // indexes ieqkk, which gives the running number. Matrix columns start at 1 and r.counts at
      // 0, hence the j - 1.
      const int32_t a = lookup_geno(std::span<const int32_t>(kIds), r.id);
      const int32_t row = singlestep.ieqkk(a);
      for (int j = 1; j <= ncounts; ++j) EXPECT_EQ(mems.xmm2(row, j), r.counts[j - 1]) << r.id << " " << j;
    }
  }
  // Tests that don't call this read "MarkerCounts.dat", the name already set.
  void use(const std::string& name) { filenames.hmmarkerfile = name; }
  // The GRM-only run: the animals counted from the file, then read in file order.
  static void grm_only_read() {
    hhinverse.grm_only = true;
    // No pedigree animals are set, and nanim22 gets a value that can't be a count, so a later 5
    // can only have come from the file.
    numbers.nanim = 0;
    singlestep.nanim22 = -99;
    std::string form;
    bool hdf5 = false;
    // open_mark69 hands back the form of the file, which check_marks then needs. The check has its
    // own open and close, and get_markmatrix follows once the file is closed.
    open_mark69(form, true, hdf5);
    alloc_tvec4();
    check_marks(form);
    close_mark69();
    get_markmatrix();
  }
  // The order is the order in the file: element k is written as record no. k + 1, the number used
  // in messages.
  std::vector<MarkerRecord> recs_;
};

TEST_F(Markers, EveryFormGivesEachAnimalItsRow) {
  // Records are cut to kSnp counts because msnp equals kSnp in this test.
  for (auto& r : recs_) r.counts.resize(kSnp);
  // Both an upper-case and a lower-case extension are tried, and both "BIN" and "bi1" have to be
  // reported as the form "BI1".
  for (const char* name : {"MarkerCounts.dat", "genos.BIN", "genos.bi1", "genos.br4"}) {
    const std::string n = name;
    if (n.ends_with(".dat")) write_marker_text(n, recs_);
    else if (n.ends_with(".br4")) write_marker_br4(n, recs_);
    else write_marker_bi1(n, recs_);
    use(n);
    // Without this a matrix left by the form before would pass the comparison even if nothing were
    // read.
    mems.xmm2.clear();
    get_markmatrix();
    EXPECT_EQ(mems.how_read69, n.ends_with(".dat") ? "DAT" : n.ends_with(".br4") ? "BR4" : "BI1");
    expect_rows_by_running_number();
  }
  // Checked once after the loop, as the screen text still holds what the "genos.BIN" round wrote.
  EXPECT_NE(screen_text().find(" NB: new standard form for Markerfile.BIN is INTEGER*1!"), std::string::npos);
}

TEST_F(Markers, OnlyTheFirstNsnpCountsOfLongerRecordsAreUsed) {
  // Records now hold nine counts and nsnp stays 7, so two counts per record must be passed over
  // and the matrix must still have seven columns.
  mems.msnp = kSnp + 2;
  write_marker_bi1("genos.BIN", recs_);
  use("genos.BIN");
  get_markmatrix();
  expect_rows_by_running_number();
}

TEST_F(Markers, TextRecordsMayContinueOverLinesAndTakeCommas) {
  std::string s;
  for (const auto& r : recs_) {
    s += std::to_string(r.id) + ",";
    // The fourth count starts a new line, so a record looks like "103, 0 1 2", then " 1 0 2 1",
    // then a blank line before the next ID.
    for (int j = 0; j < kSnp; ++j) s += (j == 3 ? "\n " : " ") + std::to_string(int(r.counts[j]));
    s += "\n\n";
  }
  write_file("MarkerCounts.dat", s);
  get_markmatrix();
  expect_rows_by_running_number();
}

TEST_F(Markers, FreeFormatTokensReadAsInAnyTextLine) {
  for (auto& r : recs_) r.counts.resize(kSnp);
  std::string s;
  for (auto& r : recs_) {
    if (&r == &recs_[1]) {  // repeat counts, reals and a comma among plain integers
      // The counts are replaced in recs_ itself, so the final comparison expects them. The text
      // below gives the same seven: 0 and 1, then 2*1 for two ones, 1.0 for another, 2 after a
      // comma and blank that separate only once, and 0 on the next line.
      r.counts = {0, 1, 1, 1, 1, 2, 0};
      s += std::to_string(r.id) + " 0 1 2*1 1.0, 2\n0\n";
      continue;
    }
    s += std::to_string(r.id);
    for (double x : r.counts) s += " " + std::to_string(int(x));
    s += "\n";
  }
  write_file("MarkerCounts.dat", s);
  get_markmatrix();
  expect_rows_by_running_number();
}

TEST_F(Markers, AnUnknownExtensionIsReadAsTextAfterAWarning) {
  for (auto& r : recs_) r.counts.resize(kSnp);
  write_marker_text("genos.txt", recs_);
  use("genos.txt");
  get_markmatrix();
  expect_rows_by_running_number();
  // The warning is looked for in the log, while the counts are still read and compared as for a
  // ".dat" file.
  EXPECT_NE(log_text().find(" File with marker counts: extension not recognised \"genos.txt\""), std::string::npos);
}

TEST_F(Markers, NothingIsReadWithoutMarkersOrGenotypedAnimals) {
  mems.nsnp = 0;
  get_markmatrix();
  EXPECT_FALSE(mems.xmm2.allocated());
  // nsnp is set back so that the second half depends on nanim22 alone. No marker file exists in
  // this test, so an attempt to open one would stop the run.
  mems.nsnp = kSnp;
  singlestep.nanim22 = 0;
  get_markmatrix();
  EXPECT_FALSE(mems.xmm2.allocated());
}

TEST_F(Markers, HdfFormStopsWithItsMessage) {
  options.hdf5 = true;
  // The content is no HDF5 data; the stop has to come from the form alone. The name must already
  // be stored in h5file by then.
  write_file("MarkerCounts.h5", "x");
  EXPECT_STOP(get_markmatrix(), "hdf5 disabled\n");
  EXPECT_EQ(filenames.h5file, "MarkerCounts.h5");
}

TEST_F(Markers, AMissingFileStops) {
  EXPECT_STOP(get_markmatrix(), " File with marker counts not found \"MarkerCounts.dat\"");
}

TEST_F(Markers, MarkersNotGivenStop) {
  // A negative number means not given and stops, unlike zero, which returns quietly without a
  // matrix.
  mems.nsnp = -1;
  EXPECT_STOP(get_markmatrix(), " No. of markers not specified - edit *.par file");
}

// A damaged marker file: how it is written and the stop it gives.
struct Damage {
  // More than a name for the case: the test searches it for "short binary" to choose how the file
  // is written, so rewording it can change the file.
  std::string label;
  // Its extension selects the writer as well as the form that is read.
  std::string file;
  // Applied to a copy of the records after they are cut to kSnp counts; nullptr leaves them as
  // they are.
  std::function<void(std::vector<MarkerRecord>&)> change;
  std::string message;
  // Reads by way of grm_only_read, with the records sorted by ID before the change is applied.
  bool grm_only = false;
  bool cut_last = false;  // the last record cut short
};
// googletest finds this through the namespace of Damage and prints the label instead of the bytes
// of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

// The file of the records, with the last record cut short when asked.
void write_damaged(const std::string& name, std::vector<MarkerRecord> recs, bool cut_last) {
  if (name.ends_with(".br4")) {
    // cut_last has no effect for this form.
    write_marker_br4(name, recs);
  } else if (name.ends_with(".dat")) {
    write_marker_text(name, recs);
    if (cut_last) {
      std::string s = read_file(name);
      // The four characters removed are the last two one-digit counts, the blank between them and
      // the line end, which leaves five of the seven counts.
      write_file(name, s.substr(0, s.size() - 4) + "\n");
    }
  } else {
    write_marker_bi1(name, recs);
    // Three bytes are fewer than one record holds, so the four records before the last stay whole.
    if (cut_last) std::filesystem::resize_file(name, std::filesystem::file_size(name) - 3);
  }
}

using DamagedFile = CaseTest<Markers, Damage>;

TEST_P(DamagedFile, StopsNamingTheRecord) {
  const Damage& d = GetParam();
  std::vector<MarkerRecord> recs = recs_;
  for (auto& r : recs) r.counts.resize(kSnp);
  // The GRM-only run wants ascending IDs. Sorting comes before the change, so the swap in the "IDs
  // out of order" case is the only disorder.
  if (d.grm_only)
    std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (d.change) d.change(recs);
  // The change of this case has removed the fifth record, so the one appended here becomes record
  // no. 5.
  if (d.label.find("short binary") != std::string::npos) {
    write_marker_bi1(d.file, recs);
    RecWriter w(d.file, RecWriter::Mode::append);
    // One byte short of a full record: 4 + 7 - 1 = 10 where 11 are needed. The bytes of value 1
    // don't form an ID of the pedigree either, but the message expected is the one about the
    // length.
    const std::vector<char> b(4 + kSnp - 1, 1);
    w.write(b.data(), b.size());
    // Closed before the read, so that the appended record is in the file.
    w.close();
  } else {
    write_damaged(d.file, recs, d.cut_last);
  }
  use(d.file);
  EXPECT_STOP(d.grm_only ? grm_only_read() : get_markmatrix(), d.message);
}

// Indices in the changes start at 0 and numbers in the messages at 1: r[2] is record no. 3 and
// counts[5] is SNP no. 6. ID 104 falls in a gap of the pedigree list and 999 beyond its end. A
// count of -1 in the one-byte form is read as 255, and 2.5 is tried in the ".br4" form, which
// keeps the fraction. The two trailing flags are grm_only and cut_last, in that order.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        Damage{"one record too few", "MarkerCounts.dat", [](auto& r) { r.pop_back(); },
               " No. of genotyped animals expected                5"},
        Damage{"duplicate ID", "MarkerCounts.dat", [](auto& r) { r[3].id = r[1].id; }, " is given twice"},
        Damage{"unknown ID", "MarkerCounts.dat", [](auto& r) { r[2].id = 104; },
               " Marker file \"MarkerCounts.dat\": animal         104 of record no.           3 is not in the pedigree\n"},
        Damage{"ID outside the list", "genos.BIN", [](auto& r) { r[2].id = 999; },
               " Marker file \"genos.BIN\": animal         999 of record no.           3 is not in the pedigree\n"},
        Damage{"type-1 animal", "MarkerCounts.dat", [](auto& r) { r[0].id = 107; },
               " Genotyped animal in marker file has wrong \"animal\"\n type\" code in pedigree file\n"
               " Original animal ID =         107\n"},
        Damage{"count 3", "MarkerCounts.dat", [](auto& r) { r[4].counts[2] = 3; },
               " Error in marker code? SNP no.           3   3.0000000000000000\n  animal code          105  record no."},
        Damage{"count 255", "genos.BIN", [](auto& r) { r[1].counts[5] = -1; },
               " Error in marker code? SNP no.           6   255.00000000000000\n"},
        Damage{"count 2.5", "genos.br4", [](auto& r) { r[1].counts[0] = 2.5; },
               " Error in marker code? SNP no.           1   2.5000000000000000\n"},
        Damage{"short binary record", "genos.BIN", [](auto& r) { r.pop_back(); },
               " -> record no.           5: the record holds 10 bytes where an ID and 7 counts take 11"},
        Damage{"text record with too few counts", "MarkerCounts.dat", nullptr,
               " -> record no.           5: the file ends after 5 of the 7 counts", false, true},
        Damage{"IDs out of order", "MarkerCounts.dat", [](auto& r) { std::swap(r[1], r[2]); },
               " Checking \"MarkerCounts.dat\" Individual IDs not in ascending order\n", true},
        Damage{"truncated last record", "genos.BIN", nullptr,
               " Error reading marker counts from \"genos.BIN\"\n -> record no.           5: ", true, true},
        Damage{"truncated last text record", "MarkerCounts.dat", nullptr,
               " -> record no.           5: the file ends after 5 of the 7 counts", true, true}),
    named_by([](const Damage& d) { return d.label; }));

// Counts written as one string of digits stop at the record that holds
// them, saying how the counts are written; a count written "02" is read.
TEST_F(Markers, CountsWrittenAsOneStringOfDigitsStopAtTheirRecord) {
  std::string s, first;
  for (const auto& r : recs_) {
    std::string digits;
    for (int j = 0; j < kSnp; ++j) digits += std::to_string(int(r.counts[j]));
    // Keeps the digits of the first record only, as the stop comes there and quotes them.
    if (first.empty()) first = digits;
    s += std::to_string(r.id) + " " + digits + "\n";
  }
  write_file("MarkerCounts.dat", s);
  EXPECT_STOP(get_markmatrix(), " -> record no.           1: animal" + fmt_i(recs_[0].id, 12) +
                                    " has its counts as one word of           7 digits \"" + first + "\"\n"
                                    " ... write the animal ID and then its           7 counts (0, 1 or 2)"
                                    " separated by blanks\n");
  // Removes the message of the stop before the second, readable file is tried.
  clear_screen();
  s.clear();
  for (const auto& r : recs_) {
    s += std::to_string(r.id);
    // The first count gets a leading zero, so 2 is written "02". A word of several digits is
    // therefore not refused as such.
    for (int j = 0; j < kSnp; ++j) s += std::string(j == 0 ? " 0" : " ") + std::to_string(int(r.counts[j]));
    s += "\n";
  }
  write_file("MarkerCounts.dat", s);
  get_markmatrix();
  expect_rows_by_running_number();
}

TEST_F(Markers, AWordWhereACountBelongsStops) {
  std::string s;
  for (const auto& r : recs_) {
    s += std::to_string(r.id);
    // The fifth count of the third record becomes "x"; the counts around it stay valid, so the
    // message must give exactly this place.
    for (int j = 0; j < kSnp; ++j) s += r.id == recs_[2].id && j == 4 ? " x" : " " + std::to_string(int(r.counts[j]));
    s += "\n";
  }
  write_file("MarkerCounts.dat", s);
  EXPECT_STOP(get_markmatrix(), " -> record no.           3: count no. 5 of animal 103 does not read: \"x\"");
}

// A value after the last count of a record (one count too many, or two run
// together as "1,2") stops naming the record, its line and the value: the
// counts are not shifted silently.
TEST_F(Markers, AValueBeyondTheCountsOfARecordStops) {
  for (const bool run_together : {false, true}) {
    SCOPED_TRACE(run_together ? "two counts run together" : "a count too many");
    // A reference into recs_, so that the loop below can recognise the record by its address.
    const MarkerRecord& odd = recs_[2];
    std::string s;
    for (const auto& r : recs_) {
      s += std::to_string(r.id);
      for (int j = 0; j < kSnp; ++j) {
        s += " " + std::to_string(int(r.counts[j]));
        // The comma separates values, so the added 1 is taken as the sixth count, the true sixth
        // as the seventh, and the true seventh is left over.
        if (&r == &odd && run_together && j == 4) s += ",1";
      }
      if (&r == &odd && !run_together) s += " 2";
      s += "\n";
    }
    write_file("MarkerCounts.dat", s);
    // run together, the last count of the record is the one left over
    const std::string after = run_together ? std::to_string(int(odd.counts[kSnp - 1])) : "2";
    EXPECT_STOP(get_markmatrix(), " Error reading marker counts from \"MarkerCounts.dat\"\n -> record no.           3: line 3 "
                                  "holds more than the 7 counts of animal " + std::to_string(odd.id) + ": \"" + after +
                                  "\" follows them");
  }
}

TEST_F(Markers, TheGrmOnlyRunTakesTheRecordsInFileOrder) {
  // This run checks for ascending IDs; adding the same 1000 to each below keeps the order.
  std::sort(recs_.begin(), recs_.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (auto& r : recs_) {
    r.id += 1000;  // no pedigree is searched
    r.counts.resize(kSnp);
  }
  write_marker_br4("genos.br4", recs_);
  use("genos.br4");
  grm_only_read();
  EXPECT_EQ(singlestep.nanim22, 5);
  // No lookup is needed: row i of the matrix is simply record i of the file.
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= kSnp; ++j) EXPECT_EQ(mems.xmm2(i, j), recs_[i - 1].counts[j - 1]);
}

// Outside the H-inverse run: the animals of the marker effect's pruned
// pedigree, and the counts centred and scaled by 1/sqrt(nsnp).
TEST_F(Markers, OtherRunsCentreAndScaleTheCounts) {
  options.hinvonly = false;
  // Random effect 1 is made the marker effect, and its list holds all eight animals in the order
  // of kIds, so a position in kIds is also a position in this list.
  numbers.krand = 1;
  singlestep.krndmark = 1;
  pedigreelist.iranno.alloc(1);
  pedigreelist.iranno(1) = 1;
  pedigreelist.nannew.alloc(1);
  pedigreelist.nannew(1) = 8;
  pedigreelist.idwec.alloc(8, 1);
  for (int i = 1; i <= 8; ++i) pedigreelist.idwec(i, 1) = kIds[i - 1];
  for (auto& r : recs_) r.counts.resize(kSnp);
  write_marker_text("MarkerCounts.dat", recs_);
  get_markmatrix();
  // For 7 SNPs this is about 0.378.
  const double f = 1 / std::sqrt(double(kSnp));
  EXPECT_DOUBLE_EQ(mems.xmm2_fac, f);
  EXPECT_DOUBLE_EQ(mems.omega, 1.0);
  for (int j = 1; j <= kSnp; ++j) {
    double s = 0;
    for (const auto& r : recs_) s += r.counts[j - 1];
    // Five animals carry ten alleles at each SNP. Counts 0, 1, 1, 2 and 2 sum to 6 and give p =
    // 0.6, so a count of 2 becomes (2 - 1.2) * 0.378, about 0.302.
    const double p = s / 10;
    EXPECT_DOUBLE_EQ(hhinverse.fvec(j), p);
    for (const auto& r : recs_) {
      const int32_t row = singlestep.ieqkk(lookup_geno(std::span<const int32_t>(kIds), r.id));
      EXPECT_NEAR(mems.xmm2(row, j), (r.counts[j - 1] - 2 * p) * f, 1e-15);
    }
  }
  EXPECT_NE(screen_text().find(" Marker counts have been centered using observed p\n end centering M2"),
            std::string::npos);
}

}  // namespace
}  // namespace tvn::test
