// User-supplied general inverses, metafounder relationship inverses, the
// add-on block of "HIN" effects and Gaussian-kernel inverses.
//
// Log determinants: geninverse.detginv(k) always holds the log determinant
// of the covariance structure itself (the relationship matrix, not its
// inverse), the quantity the likelihood adds. The header of a ".gin" or
// ".BIN" file holds the log determinant of the inverse it contains and is
// converted on reading; "FullGRMInv.BIN", "deth.dat" and the kernel hold or
// give the log determinant of the matrix itself.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/recfile.h"

namespace tvn {

// ------------------------------------------------------- general-inverse files
// The general-inverse files open for one reader: unit 45 (the file being
// read), unit 46 (the dense block beside a ".BIN" file) and unit 145
// ("FullGRMInv.BIN", open after its header between the check and the
// loading). Each phase that reads them owns one; its files close when it
// goes, also when a stop ends the phase.
struct GinFiles {
  struct Unit45 {
    bool open = false;
    bool binary = false;
    std::string name;
    std::ifstream text;
    RecReader rec;
    int64_t count = 0;  // elements read
    int64_t line = 1;   // text lines read (the header is line 1)
  } u45;
  struct Unit46 {
    RecReader rec;
    int32_t rows = 0;
  } u46;
  RecReader grm145;
};

// Opens the general-inverse file of random effect ieff for reading (unit 45
// of f: name.gin, else name.BIN, else in --s2step runs "Hinverse-Delta.BIN"),
// positioned at its first element; opens the dense block name.BIN22 (unit 46)
// beside a ".BIN" file. detl receives the log determinant of the inverse as
// the header gives it. The first opening of an effect's text file applies its
// header keywords (DENSE, METAF, HLAMB). Any failure stops the run.
void open_gin45(GinFiles& f, int32_t ieff, double& detl, std::string_view mode);
// Next element (first = column, second = row) of the file on unit 45; false
// at its end. A damaged or truncated record stops the run naming the file.
bool gin45_next(GinFiles& f, int32_t& first, int32_t& second, double& value);
// Elements read from unit 45 since it was opened.
int64_t gin45_count(const GinFiles& f);
void close_gin45(GinFiles& f);
// Row record p of the dense block on unit 46 into row (its leading count
// values); a missing or short record stops the run naming the file.
void gin46_row(GinFiles& f, std::vector<double>& row, int32_t count);
void close_gin46(GinFiles& f);

// ------------------------------------------------------- checks and levels
// Checks the general inverse of effect ieff: every element, the order nmax,
// the denseness in percent, the summary lines, the level codes. Sets
// geninverse.detginv(ieff), nnginv(ieff), is_dense, gincore(ieff) and the
// levels of the effect. When "FullGRMInv.BIN" serves the effect it is left
// open on f.grm145 after its header for the loading in gen_ginverses.
void check_ginverse(GinFiles& f, int32_t ieff, int32_t& nmax, double& dense);

// ------------------------------------------------------- driver steps
// General-inverse phase of gen_inverses (after get_h22add): checks every
// "GIN" effect, writes its summary block on unit 9, decides and loads the
// in-core copies (dense or sparse), builds Gaussian-kernel inverses.
void gen_ginverses();

// Gaussian-kernel inverse of effect ieff from the squared distances in
// column igin of geninverse.ggincore (n levels); log determinant of K into
// geninverse.detginv(ieff); its line on the summary unit.
void make_gkernel(int unit, int32_t ieff, int32_t n, int32_t igin);

// Counts of the animal types, block sizes and their report.
void count_genos();
// Numbering of the genotyped animals, add-on block and log determinant of
// the first "HIN" effect.
void get_h22add();

// ------------------------------------------------------- metafounders
// Stops the run for a combination that the metafounder builder cannot serve
// (structure "SEX" or "HIN", the Quaas alternative, inbreeding given in the
// pedigree file). Call for effect kk before its inbreeding step when
// options.metafounder is set.
void check_mf_combination(int32_t kk);
// Gamma and its Cholesky factor (pedigreelist.mfgamma, lgamma), nmfou >= 2.
void get_mfgamma22();
// Inbreeding with metafounders: nnrminverse.nrmdiag = Mendelian-sampling
// variances, nnrminverse.inbreed(., iped) = coefficients.
void inbreed_legarra(int32_t iped, int32_t nanim, bool& done);
// Inverse of A-Gamma into the (empty, allocated) row-linked store; writes
// name.gin and name.codes unless an H-inverse run without agamma_out, and
// ends the run outside H-inverse runs.
void legarra_nrm(int32_t ieff, int32_t iped, int32_t nanim);
// Metafounder lines of the summary (unit 9) and the end of a metafounder run
// with an "NRM" effect outside H-inverse runs.
void metafounder_summary();

}  // namespace tvn
