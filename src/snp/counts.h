// SNP allele-count input of the SNP-by-SNP analysis. A count file is a
// sequence of SNP blocks: an optional name line, then one group of counts
// per SNP covariable, each one value per subject of the data in data order.
// Forms, tried in this order: text with one digit per subject ("SNPCounts.dat",
// "QTLAllels.dat"), binary with one record of signed bytes per group (the
// first name with "BIN", then "BI1" for its last three characters), and
// real values in free format ("SNPCountsR.dat", "QTLAllelsR.dat"). A group
// must be complete: a short or long line, a record of another length, a
// count of the integer forms other than 0, 1 or 2 and a file that ends
// inside a block stop the run naming the SNP and the line (or record).
#pragma once

#include <cstdint>
#include <string>

#include "common/recfile.h"
#include "common/snp_analyses.h"
#include "common/units.h"

namespace tvn {

// The count file while the SNPs are read, with the current SNP's name and
// its flag field (blank, or "all counts =" with the common count of a group
// whose subjects all have the same count).
struct allelcounts_t {
  int32_t nsubject = 0;
  LineReader text;
  RecReader bin;
  std::string name;
  std::string flag;
  int64_t line = 0;  // number of the text line read last
  // a line read ahead past blank lines at the start of a block
  std::string ahead;
  int64_t ahead_line = 0;
  bool have_ahead = false;
};

// Finds the count file and its form: s.freqfile, s.qtlbin, s.qtlreal. No
// file in any form stops the run.
void check_snpcounts(snp_analyses_t& s);
// Opens s.freqfile for nsubject subjects, reports its form and allocates
// s.qtlmean and s.iqtl or s.rqtl.
void setup_allelcounts(allelcounts_t& c, snp_analyses_t& s, int32_t nsubject);
// The next SNP block into s.iqtl or s.rqtl (nqtl groups), its name and
// flag field: nread the groups read, nqtl, or 0 at the end of the file.
void get_allelcounts(allelcounts_t& c, snp_analyses_t& s, int32_t nqtl, int32_t& nread);

}  // namespace tvn
