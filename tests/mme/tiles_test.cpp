// Messages and stops raised inside a pass over the subjects in tiles: at any
// thread count the screen shows what a pass at one thread shows, the
// messages of the subjects before the stop in subject order, the stop's own
// lines once, and nothing of the tiles worked beside it after it.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/messages.h"
#include "mme/mme.h"
#include "recode/recode_fixture.h"

namespace tvn {
namespace {

using test::RecodeTest;

TEST_F(RecodeTest, StopInATiledPassWritesWhatAPassAtOneThreadWrites) {
  std::string data;
  for (int id = 1; id <= 3000; ++id) {
    const int herd = 1 + id % 5, age = 1 + id % 9, litter = 1 + id % 10;
    data += "1 " + std::to_string(10 + id % 7) + " " + std::to_string(id) + " " + std::to_string(herd) + " " +
            std::to_string(age) + " " + std::to_string(litter) + "\n";
    data += "2 " + std::to_string(20 + id % 3) + " " + std::to_string(id) + " " + std::to_string(herd) + " " +
            std::to_string(age) + " " + std::to_string(litter) + "\n";
  }
  prepare(test::two_traits(), data);
  number_and_recode();
  ASSERT_EQ(numbers.nsubject, 3000);
  const mme::wave_tiles short_waves(1);  // a wave of one tile per thread: the stop meets later waves
  const int before = omp_get_max_threads();
  const auto pass = [&](int threads) {
    clear_screen();
    omp_set_num_threads(threads);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    EXPECT_STOP(mme::subject_tiles([](datavecs_t&, int32_t s, int, ordered_adds&) {
                  if (s % 400 == 0) {
                    errl(1, ff("Note at subject", s));
                    write_errlines(1, 1, false);
                  }
                  // the second stop lies in a tile that may be worked beside the first
                  if (s == 1700 || s == 2600) {
                    errl(1, ff("Stop at subject", s));
                    errl(2, ff("   -> its second line"));
                    write_errlines(1, 2, true);
                  }
                  if (s == 2900) stoptavrin();
                  return 0;
                }),
                "Stop at subject");
    deall_recdata(52, 53);
    omp_set_num_threads(before);
    return screen_text();
  };
  const std::string one = pass(1);
  EXPECT_EQ(count(one, "Note at subject"), 4);  // 400 .. 1600
  const size_t last_note = one.rfind("Note at subject");
  ASSERT_NE(last_note, std::string::npos) << one;
  const size_t eol = one.find('\n', last_note);
  EXPECT_EQ(one.substr(eol - 4, 4), "1600") << one;
  EXPECT_EQ(count(one, "Stop at subject"), 1);
  EXPECT_NE(one.find("1700"), std::string::npos);
  EXPECT_EQ(count(one, "its second line"), 1);
  EXPECT_EQ(count(one, "Programmed (error) stop"), 1);
  EXPECT_LT(last_note, one.find("Stop at subject"));
  for (const int threads : {2, 4, 8}) EXPECT_EQ(pass(threads), one) << threads << " threads";
}

// 35000 subjects of one or two records, numbered and recoded; the sums of
// ntarget targets (the last counts the records loaded) taken subject by
// subject in their order; a pass of the tiles at a thread count that
// takes the same terms, ended at subject stop (0: none) by its code 1.
class TiledAdditionsStress : public RecodeTest {
 protected:
  static constexpr int32_t ns = 35000, ntarget = 3000;
  std::vector<double> own, serial;

  static double term(int32_t s, int k) { return std::sin(0.37 * s + k) / (1 + k); }
  static size_t target(int32_t s, int k) { return static_cast<size_t>((s * 37 + k * 1013) % ntarget); }
  // the fourth term takes the subject's equation numbers as the record
  // reader gives them subject by subject: records loaded from another
  // subject's place show
  static double eqsum(const datavecs_t& d) {
    double e = 0;
    for (int32_t l = 1; l <= d.nrgg; ++l) e += d.jvec(l);
    return e;
  }
  void make_case() {
    std::string data;
    for (int id = 1; id <= ns; ++id)
      for (int tr = 1; tr <= 1 + id % 2; ++tr)
        data += std::to_string(tr) + " " + std::to_string(10 * tr + id % 7) + " " + std::to_string(id) + " " +
                std::to_string(1 + id % 5) + " " + std::to_string(1 + id % 9) + " " + std::to_string(1 + id % 10) +
                "\n";
    prepare(test::two_traits(), data);
    number_and_recode();
    own.assign(ns + 1, 0.0);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    for (int32_t s = 1; s <= ns && s <= numbers.nsubject; ++s) {
      get_recdata(s, 52, 53);
      own[s] = eqsum(datavecs);
    }
    deall_recdata(52, 53);
    serial.assign(ntarget + 1, 0.0);
    for (int32_t s = 1; s <= ns; ++s)
      for (int k = 0; k < 4; ++k) serial[target(s, k)] += (k == 3 ? own[s] : 1) * term(s, k);
    serial[ntarget] = ns + ns / 2;  // one record, or two for an odd subject
  }
  std::vector<double> pass(int threads, int32_t stop = 0, int* code = nullptr) const {
    const int before = omp_get_max_threads();
    std::vector<double> sums(ntarget + 1, 0.0);
    omp_set_num_threads(threads);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    const int c = mme::subject_tiles([&](datavecs_t& d, int32_t s, int, ordered_adds& adds) {
      for (int k = 0; k < 3; ++k) adds.add(sums[target(s, k)], term(s, k));
      adds.add(sums[target(s, 3)], eqsum(d) * term(s, 3));
      adds.add(sums[ntarget], d.nobs);
      return s == stop ? 1 : 0;
    });
    deall_recdata(52, 53);
    omp_set_num_threads(before);
    if (code) *code = c;
    return sums;
  }
  bool serial_bits(const std::vector<double>& x) const {
    return std::memcmp(x.data(), serial.data(), serial.size() * sizeof(double)) == 0;
  }
};

// Additions of the tiles many times at 2, 4, 8 and 15 threads over 35000
// subjects (several waves at every count, the groups of one wave applied
// beside the tiles of the next, the next wave read by the first thread):
// every sum takes its terms in subject order, so every target has the
// bits of the serial sums in every run.
TEST_F(TiledAdditionsStress, EveryTargetTakesItsTermsInSubjectOrder) {
  make_case();
  ASSERT_EQ(numbers.nsubject, ns);
  const std::vector<double> one = pass(1);
  EXPECT_EQ(one[ntarget], serial[ntarget]);
  EXPECT_TRUE(serial_bits(one));
  // the first run at a count reads the files and keeps their records, the
  // others read nothing and work longer waves, their lengths from the
  // additions of the wave before; with short waves several at every count
  int differ = 0;
  for (const int most : {8, 64})
    for (const int threads : {2, 4, 8, 15})
      for (int run = 0; run < 3; ++run) {
        const mme::wave_tiles waves(most);
        differ += !serial_bits(pass(threads));
      }
  EXPECT_EQ(differ, 0) << "runs unlike the serial sums";
}

// The tiles keep the room of their additions from pass to pass. A pass
// ended by a subject leaves the tiles worked beside and after it holding
// additions never applied; the next pass at any count applies its own
// terms only: the serial sums, and for the ended pass those of the
// subjects up to the one that ended it.
TEST_F(TiledAdditionsStress, APassAfterAnEndedPassTakesOnlyItsOwnTerms) {
  make_case();
  ASSERT_EQ(numbers.nsubject, ns);
  constexpr int32_t stop = 20001;
  std::vector<double> upto(ntarget + 1, 0.0);
  for (int32_t s = 1; s <= stop; ++s) {
    for (int k = 0; k < 4; ++k) upto[target(s, k)] += (k == 3 ? own[s] : 1) * term(s, k);
    upto[ntarget] += 1 + s % 2;
  }
  int differ = 0, ended = 0;
  for (const int threads : {1, 2, 4, 8, 15})
    for (const int most : {8, 64}) {
      const mme::wave_tiles waves(most);
      int code = 0;
      const std::vector<double> part = pass(threads, stop, &code);
      ended += code == 1;
      differ += std::memcmp(part.data(), upto.data(), upto.size() * sizeof(double)) != 0;
      differ += !serial_bits(pass(threads));
    }
  EXPECT_EQ(ended, 10);
  EXPECT_EQ(differ, 0) << "passes unlike the serial sums";
}

// What the record reader sets for a subject: its counts, traits, values,
// covariables, equations and levels, hashed (FNV-1a of their bytes).
uint64_t record_hash(const datavecs_t& d) {
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (const int32_t x : {d.nobs, d.kobs, d.icombi, d.nr, d.nrgg}) mix(&x, sizeof x);
  for (int32_t r = 1; r <= d.nobs; ++r) {
    mix(&d.ynq(r), sizeof(int32_t));
    mix(&d.yvec(r), sizeof(double));
    for (int64_t i = 1; i <= d.iraand.extent(1); ++i) mix(&d.iraand(i, r), sizeof(int32_t));
  }
  for (int32_t r = 1; r <= d.kobs; ++r) {
    for (int64_t i = 1; i <= d.ieqnr.extent(1); ++i) mix(&d.ieqnr(i, r), sizeof(int32_t));
    for (int64_t i = 1; i <= d.xcov.extent(1); ++i) {
      mix(&d.xcov(i, r), sizeof(double));
      mix(&d.icov(i, r), sizeof(int32_t));
    }
  }
  for (int32_t l = 1; l <= d.nrgg; ++l) mix(&d.jvec(l), sizeof(int32_t));
  return h;
}

// The passes after the first over the same files load every subject's
// record state from memory: at 1, 2, 4, 8 and 15 threads, three passes each
// (the first reads the files), every subject sees what the reader gives it
// subject by subject, though each body spoils the record state it was
// handed (what a load from memory leaves over shows in the next subject).
TEST_F(TiledAdditionsStress, EverySubjectLoadsTheRecordsTheReaderGives) {
  make_case();
  ASSERT_EQ(numbers.nsubject, ns);
  std::vector<uint64_t> want(ns + 1, 0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  ASSERT_EQ(datavecs.xcov.extent(1), 1);  // the covariable's values are read too
  for (int32_t s = 1; s <= ns; ++s) {
    get_recdata(s, 52, 53);
    want[s] = record_hash(datavecs);
  }
  deall_recdata(52, 53);
  const int before = omp_get_max_threads();
  int differ = 0;
  for (const int threads : {1, 2, 4, 8, 15})
    for (int run = 0; run < 3; ++run) {
      std::vector<uint64_t> got(ns + 1, 0);
      omp_set_num_threads(threads);
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
      const int code = mme::subject_tiles([&](datavecs_t& d, int32_t s, int, ordered_adds&) {
        got[s] = record_hash(d);
        d.yvec.fill(-1.5);
        d.ynq.fill(7);
        d.ieqnr.fill(-3);
        d.iraand.fill(-4);
        d.xcov.fill(9.25);
        d.icov.fill(-5);
        d.jvec.fill(-6);
        d.nobs = d.kobs = d.icombi = d.nr = d.nrgg = 99;
        return 0;
      });
      deall_recdata(52, 53);
      omp_set_num_threads(before);
      EXPECT_EQ(code, 0);
      differ += got != want;
    }
  EXPECT_EQ(differ, 0) << "passes whose subjects saw other records";
}

}  // namespace
}  // namespace tvn
