// Test set-up of the recoding stage: a parameter file and a data file are
// read, mapped and scanned as in a whole run, then the equations numbered
// and the data recoded; the recoded files can be decoded block by block.
#pragma once

#include <string>
#include <vector>

#include "common/recfile.h"
#include "data/data.h"
#include "parfile/parfile.h"
#include "recode/recode.h"
#include "support/tvn_test.h"

namespace tvn::test {

// One subject block as stored (the arrays cut to the subject's counts).
struct Block {
  int32_t icombi = 0, nobs = 0, kobs = 0, nr = 0;
  std::vector<int32_t> ynq, ieqnr, iraand, icov, jvec;
  std::vector<double> yvec, xcov;
  bool operator==(const Block&) const = default;
};

class RecodeTest : public TvnTest {
 protected:
  // Reads, maps and scans (no pedigree).
  void prepare(const std::string& par, const std::string& data) {
    write_file(dir() / "tavrin.par", par);
    write_file(dir() / "data.dat", data);
    read_parfile();
    model2mudmap();
    data_scan1st();
  }
  void number_and_recode() {
    equation_nos();
    data_recode();
  }

  // The blocks of the two recoded files of a model with several traits, no
  // random regression, no weights, times, social groups or genetic groups.
  std::vector<Block> decode_files() {
    std::vector<Block> out;
    RecReader r1(filenames.recdatfil1), r2(filenames.recdatfil2);
    const int32_t meff = numbers.meff, mreg = numbers.mreg, mrand = numbers.mrand;
    while (r1.next()) {
      Block b;
      b.icombi = r1.get<int32_t>();
      b.nobs = r1.get<int32_t>();
      b.kobs = r1.get<int32_t>();
      b.ynq = r1.get_vec<int32_t>(static_cast<size_t>(b.nobs));
      b.yvec = r1.get_vec<double>(static_cast<size_t>(b.nobs));
      EXPECT_EQ(r1.left(), 0u);
      if (mreg > 0) {
        EXPECT_TRUE(r1.next());
        b.xcov = r1.get_vec<double>(static_cast<size_t>(mreg * b.kobs));
        EXPECT_TRUE(r1.next());
        b.icov = r1.get_vec<int32_t>(static_cast<size_t>(mreg * b.kobs));
      }
      EXPECT_TRUE(r1.next());
      b.ieqnr = r1.get_vec<int32_t>(static_cast<size_t>(meff * b.kobs));
      EXPECT_EQ(r1.left(), 0u);
      EXPECT_TRUE(r1.next());
      b.iraand = r1.get_vec<int32_t>(static_cast<size_t>(mrand * b.nobs));
      EXPECT_EQ(r1.left(), 0u);
      EXPECT_TRUE(r2.next());
      b.nr = r2.get<int32_t>();
      b.jvec = r2.get_vec<int32_t>(static_cast<size_t>(b.nr));
      EXPECT_EQ(r2.left(), 0u);
      out.push_back(b);
    }
    EXPECT_FALSE(r2.next());
    return out;
  }

  // The blocks as a later pass reads them through get_recdata.
  std::vector<Block> read_pass() {
    std::vector<Block> out;
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    const auto& d = datavecs;
    for (int32_t s = 1; s <= numbers.nsubject; ++s) {
      get_recdata(s, 52, 53);
      Block b;
      b.icombi = d.icombi;
      b.nobs = d.nobs;
      b.kobs = d.kobs;
      b.nr = d.nr;
      b.ynq.assign(d.ynq.data(), d.ynq.data() + d.nobs);
      b.yvec.assign(d.yvec.data(), d.yvec.data() + d.nobs);
      b.ieqnr.assign(d.ieqnr.data(), d.ieqnr.data() + d.ieqnr.extent(1) * d.kobs);
      b.iraand.assign(d.iraand.data(), d.iraand.data() + d.iraand.extent(1) * d.nobs);
      if (numbers.mreg > 0) {
        b.xcov.assign(d.xcov.data(), d.xcov.data() + d.xcov.extent(1) * d.kobs);
        b.icov.assign(d.icov.data(), d.icov.data() + d.icov.extent(1) * d.kobs);
      }
      b.jvec.assign(d.jvec.data(), d.jvec.data() + d.nr);
      out.push_back(b);
    }
    deall_recdata(52, 53);
    return out;
  }

  int count(const std::string& text, const std::string& what) const {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

// Two traits, each record "trait y id herd age litter".
inline const std::string kTwoTraitCols =
    "DATA data.dat\n"
    " TR1 trait\n TR1 y1\n TR1 id\n TR1 herd 5\n TR1 age\n TR1 litter 10\n"
    " TR2 trait\n TR2 y2\n TR2 id\n TR2 herd 5\n TR2 age\n TR2 litter 10\n"
    "END\n";
inline const std::string kTwoTraitVars =
    "VAR residual 2\n 1.0 0.1\n 1.0\nVAR litter 2\n 1.0 0.1\n 1.0\n";

inline std::string two_traits(const std::string& extra_terms = "", const std::string& tail = "") {
  return "ANALYSIS MUV 2\n" + kTwoTraitCols +
         "MODEL\n FIX herd\n COV age(1)\n RAN litter IDE\n SUBJ id\n MEAN 2\n" + extra_terms +
         " TR y1 1 -9\n TR y2 2 -9\nEND\n" + kTwoTraitVars + tail;
}

// Subjects 10 (trait 1 only: trait 2 missing), 11 (both), 12 (trait 2
// only), 13 (both). Trait means 12 and 20, age means 3 and 4.
inline const std::string kTwoTraitData =
    "1 12.0 10 1 3 7\n"
    "2 -9   10 1 3 7\n"
    "1 14.0 11 2 5 7\n"
    "2 20.0 11 2 5 7\n"
    "2 22.0 12 1 4 8\n"
    "1 10.0 13 2 1 9\n"
    "2 18.0 13 2 3 9\n";

}  // namespace tvn::test
