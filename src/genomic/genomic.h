// Genotypes, genomic relationships and the single-step H-inverse.
//
// The routines of the genomic stage work on the shared records hhinverse,
// singlestep (the genotyped-animal fields) and mems (the marker matrix
// xmm2); the kernels below them take their matrices as arguments.
//
// Dense genotyped-block matrices are Mat<double> of order
// singlestep.nanim22 (rows and columns in the order of the genotyped
// running numbers), the lower triangle the master copy. The marker matrix
// M = mems.xmm2 holds one row per genotyped animal and one column per
// marker.
//
// genomic (`genomic/genomic.h`; depends on mme, relinv, pedigree, data, parfile) holds the
// genotypes and the genomic relationship matrix for the H-inverse run and the
// single-step analyses. Its records: `hhinverse` (settings, the dense
// genotyped-block matrices G, A22 and their inverses or APY parts, summary
// results), the genotyped-animal fields of `singlestep`, the marker matrix
// `mems.xmm2`, and `metafounds`, `xmm`, `my_pardiso` (the interface of the
// sparse solver of A^11, CHOLMOD behind it), `a22indirect`, `hdiagonals` for
// the steps still to come. Its routines:
//
// `renumber_genos`: the running numbers `singlestep.ieqkk` (genotyped
// animals 1..`nanim22`, the APY core first; types 1 and 9 among
// themselves), with the equation bounds of the hybrid marker model. A
// "HIN" effect of a standard run is numbered by `get_h22add` of relinv
// instead; `refuse_group_types` stops the H-inverse and A22-only runs on
// a type code 9.
// marker input (`markers.cpp`): `get_markmatrix`, `read_markers`, `open_mark69`,
// `check_marks`, `get_xmm2` read "MarkerCounts.dat" (or the marker file of
// the parameter file: text, 1-byte ".BIN"/".bi1", 4-byte real ".br4")
// twice, a check pass and a read pass, into `mems.xmm2` by running number
// (in file order in the GRM-only and conversion runs); every record is
// checked and every genotyped row filled exactly once; `find_geno` and
// `lookup_geno` map IDs to animals.
// centring (`center.cpp`): `center_marks` (H-inverse runs: d in
// `hhinverse.ss_denom`), `center_xmm2` (other runs: 1/d and
// `hhinverse.fvec`), the kernel `center_columns`, and `mcpeek` (base
// frequencies from A22-inverse, "BaseFreq.dat"); given frequencies from
// "Frequencies" or "FoundFreqs.BIN".
// G (`g22.cpp`): `calc_g22` (centring, then f M M' by the kernels
// `form_g22`/`form_g22_apy` in tiles of a size set by the order, BLAS in
// one thread per tile on the team, so G does not depend on the thread
// count; the mirror and `means_x22`; the APY parts by `pull_apyparts` or
// directly), `alloc_g22`, `alloc_a22`, `calc_halpha`; `nnz_noncore`
// (`apystats.cpp`) lists the APY non-core diagonal on channel 117,
// "GenomicListing117.dat".
// dense files (`x22files.cpp`): `write_x22`/`write_xx22` ("GRM", "A22",
// "A33", "H22", "APY", "GPY", "X22" + "Inv" + ".BIN"/".dat", "GRMraw",
// "GRMmod": upper triangle, binary records through `RecWriter` in whole
// mode, text through a `TextOut` opened whole) and `invrt_x22` (the
// in-place inverse with its log determinant, LAPACK in one thread).
// A22 (`a22colleau.cpp`, kernel `genomic/colleau.h`): `calc_a22` by
// Colleau's passes (backward and forward over the genotyped animals and
// their ancestors, the metafounders' Gamma between them), the genotyped
// animals shared out on the threads, each pair stored once by the later
// animal in its own column, then mirrored, so A22 does not depend on the
// thread count; the pedigree's order checked by relinv's
// `check_parent_order`;
// `calc_aa22x` (A22 x by one pass each way over the genotyped animals and
// their ancestors, on one thread); `calc_a22diag` (the column pass of each
// animal on the threads, its own element kept);
// `load_nrmdiag` (1/d from the in-core copy or record 3 of the file).
// blocks of the NRM inverse (`nrmblocks.cpp`): `count_related`,
// `count_aainv`, `get_aa11`/`12`/`21`/`22`, every element read through
// `nrm44` of mme (`for_nrm_elements`, exported here for the hybrid marker
// model too: 1 <= column <= row <= animals checked) into the row-linked store of
// relinv (`knkzhz3`, `lnkzhz3` on `lnkzhz`, `compress_lnklst`), the
// blocks then moved into `linked_list` (A^11) and `mems`; `a11_upper33`.
// A22-inverse (`a22schur.cpp`): the solver of A^11 in the phases of its
// callers (`cholset_a11_pardiso`, `pardiso_a11`: the factor is
// `my_pardiso.par_pt`, a `sparse_cholesky`), `pardiso_aa11schur` (one
// block: W = L^-1 P A^12 and -W'W by `syrk_tiled`; or blocks of columns:
// full solves and `csr_mult`), `aa22inv_indirect` (afresh at every call,
// both triangles).
// operators (`a22operators.cpp`): `setup_a22indirect` (blocks and factor
// kept to the end of the run; A^22 alone without kept non-genotyped
// animals), `proc_a22x`, `proc_g22x` and their forms on blocks of columns
// (one solve of the columns together, `gemm_tiled`).
// inverses of G (kernels `gemm_tiled`, `trsm_rows_tiled`, `syrk_tiled` in
// fixed tiles, BLAS in one thread each, factorisations in one thread: the
// same bits on any thread count): `g22inv_wood` (`woodbury.cpp`: the
// epsilon form with its log determinant and "Tmatrix.BIN"; the form blended
// with A22-inverse from Colleau's A22 or the Schur complement, alpha by
// Sherman-Morrison; the reduced rank by `eigdec_mpm`, whose
// "Wood_Evals.dat"/"Wood_Evecs.BIN" carry a `Digest64` of the decomposed
// inner matrix on their first line/record and are reused only when it
// matches); `eigdec_x22` (`eigdecx22.cpp`, `syevr_checked` of
// `common/eigendec_lapack.h`: "GRMEig.dat"/"H^22Eig.dat", "GRMEVecs",
// the inverse from the eigenvectors); `set_apycore` (`apycore.cpp`);
// `invrt_g22apy`, kernels `gapy_parts`/`gapy_matrix`, `write_g22apy`
// (`apyinverse.cpp`: "GPYInv"/"APYInv" part-stored, "GPY"/"APY" the
// approximation); the GRM-only run `get_grmonly` (`grmonly.cpp`: its
// "SumPedigree.out" section).
// `hinverse` (the "--hinv" run, `hinverse.cpp`): "HinvOverride"
// (`hinv_override`, every line and its effect in the log, an unreadable
// line stops naming it), `hinv_consistent` (twice), `singleonly`, the
// in-core rule `hinv_nrm_incore`, the single-matrix runs (`get_grmonly`,
// `get_a22` in `a22only.cpp`: "A22"/"A22Inv" and its "SumPedigree.out"
// section), pedigree, APY core, counts, numbers, markers, NRM inverse, A22
// or A22-inverse, G, then the genomic block and the files; it ends the run.
// the metafounder Gamma from the genotypes (`mfgamma.cpp`, estimators in
// `mfgamma_est.cpp`): `mygamma99`, called by `hinverse` before its own
// pedigree list, writes "tmpped.dat" (`make_tmpped`, read through
// `use_own_pedfile`; a pedigree of that name stops), the proportions
// (`get_mfqq1`, `get_mfqq2`, matched by animal ID), the SNP selection and
// A22-inverse (`mygamma_setup`, `calc_a2222` = `calc_a22` without
// metafounders or file), `get_mfgamma1` or `get_mfgamma23` ("glsqu"/"emalg",
// SETUNITY/CONDENSE); writes the frequency file ("MFBaseFreqs.dat"),
// "MFGammaNew.dat", "MFGamma_condensed.dat", "MF_condense.dat" (CONDENSE),
// "MF_exprQ.dat" (developer switch), "MF_qa22q.dat" (details); ends an
// estimate-only run, else hands the estimate to relinv in
// `pedigreelist.mf_gamma1`/`mfgamma` (`check_gamma_marker_rows` makes sure
// the marker rows fit the list with metafounders). The A-Gamma-only run
// `get_agamma` (`agamma.cpp`): relinv writes "<effect>.gin"/".codes", the
// block is appended to "SumPedigree.out".
// the H-inverse files (`hinvwrite.cpp`): `write_hinv` (A-inverse merged
// into the genomic block, A-inverse rows by one pass of `for_nrm_elements`;
// "<name>.gin" text, ".BIN" binary, ".BIN" + "22" split, every file with its
// header; every cell of an APY core row written), `write_hdelta`
// ("Hinverse-Delta.BIN"), `write_codes47` ("<name>.codes"); the summary and
// "HinvMeta" (`hinvsummary.cpp`: `hinv_summary` appended to
// "SumPedigree.out", `hinv_meta` "W"/"R"). The shortcut's decision is
// `hhinverse.shortcut_done`, never the directory.
// log det H (`hdeterminant.cpp`): `get_dethinv`, `pardiso_deta11` (A^11 of
// every non-genotyped animal by `count_ainv`/`get_a11` of `nrmblocks.cpp`,
// factorised by `sparse_cholesky`, no right-hand side), `deth_g22term`
// (log det(tau G^-1 + (1 - omega) A22^-1), called by `h22_arithm` before
// omega scales A22^-1); where Delta holds no exact A22-inverse (A22 in APY
// form, Delta in APY parts, the blended Woodbury form, the encapsulated
// groups) `get_dethinv` takes it from the genotyped block as written, less
// A^21 (A^11)^-1 A^12 (`aa22inv_indirect`).
// the diagonal of H (`hdiag.cpp`): `get_hdiag_leg` ("AFTER" from
// `modify_g22raw`, or from `h22_arithm` after the Woodbury G-inverse, with
// the columns of K in blocks by `gemm_tiled`; "TLIKE" from the driver by
// `proc_a22x`/`proc_g22x`, ending the run; the pedigree passes of the
// columns side by side on the threads, their contributions added in the
// order of the columns),
// `count_relatives` (`hhinverse.nrelated`), `get_g22dia`; writes
// "<name>.hdiags".
// the genomic block (`h22arith.cpp`): `h22_arithm` (Delta = tau G^-1 -
// omega A22^-1 in `hhinverse.g22`, or in the APY parts for "MISZTA2",
// "MISZTA3"; an unknown `how_a22` or `a22_content` stops), `modify_g22raw`
// with `scale_gtoa22`, `g22_plusj`, `g22_add_lambda22` (lower triangle by
// columns), the all-genotyped shortcut `g22_arithm` ("FullGRMInv.BIN") and
// `check_delta22`. The group terms (`phantoms.cpp`): `g22minusa22` (the
// subtraction by columns), `phantom_ggrps`, `calc_qaq` (one pass of
// `for_nrm_elements`, in core or from the file, into
// `geneticgroups.hq`/`qhhq`), `phantom_ggrpscaps` and `a22inv_upgcaps`
// (the Schur complement of a `sparse_cholesky` of the non-genotyped
// animals and the groups, in blocks of 256 genotyped columns). The group
// combinations that would drop terms are refused when read
// (`refuse_phantom_combos` of parfile) and after `count_genos`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvn_array.h"
#include "mme/mme.h"

namespace tvn {

struct linked_list_t;

// ------------------------------------------------------------ the H-inverse run
// The run of "--hinv"; ends the run.
void hinverse();
// The lines of "HinvOverride" applied to hhinverse, each with its effect in
// the log; a line that cannot be read stops the run naming it. Nothing when
// the file does not exist.
void hinv_override();
// The checks of the H-inverse option combination (a second call, with the
// genotyped animals counted, skips the checks of the options alone).
void hinv_consistent();
// The stop for two single-matrix modes set at once.
[[noreturn]] void singleonly();
// Whether the H-inverse run keeps the NRM inverse in core: not with
// metafounders, "INDIREC", encapsulated phantom groups, the diagonal or the
// log determinant of H (their routes read the NRM-inverse file).
bool hinv_nrm_incore();

// ------------------------------------------------------------ metafounder Gamma
// The estimate of Gamma from the genotypes (hinverse, when
// pedigreelist.mf_gamma1 < 0): the pedigree without metafounders in
// "tmpped.dat", its A22-inverse, the estimate in pedigreelist.mf_gamma1 (one
// metafounder) or pedigreelist.mfgamma (several), its report,
// "MFGammaNew.dat" and the frequency file; ends an estimate-only run, stops
// on a single Gamma outside (0, 2] otherwise, and restores the pedigree
// file and the metafounder switch for the run going on.
void mygamma99();
// hhinverse.qall: the proportions of the metafounders in every animal of
// the pedigree with metafounders (unknown parents refused).
void get_mfqq1();
// "tmpped.dat": the given pedigree without its first nmfou records (the
// metafounders, which must have no parents), metafounder parents as 0;
// becomes the pedigree file. A given pedigree of that name stops the run.
void make_tmpped();
// The SNP selection by hhinverse.freqmf (hhinverse.lvec, mfnn), the NRM
// inverse and A22-inverse of the current pedigree; the pedigree lists and
// relationship-inverse bookkeeping released afterwards.
void mygamma_setup();
// hhinverse.mfqq: the columns of qall of the genotyped animals, by ID.
void get_mfqq2();
// The estimators: one metafounder (pedigreelist.mf_gamma1) and several
// (pedigreelist.mfgamma), by hhinverse.how_mfgamma "glsqu" or "emalg".
void get_mfgamma1();
void get_mfgamma23();
// The end of the EM estimate of several metafounders: true at the second
// change in a row below 1e-6 (strictly); converged carries the first.
bool mfgamma_em_done(bool& converged, double change);
// "MFGammaNew.dat" of the estimate (a diagonal -9 set to mfnoest unless
// the run is estimate-only).
void write_mfgamma_new();
// Stops when the rows of the marker matrix read for the Gamma estimate are
// not the genotyped animals of the current running numbers.
void check_gamma_marker_rows();
// The A-Gamma-only run: A-inverse with metafounders as "<effect>.gin" with
// its codes, the block of "SumPedigree.out"; ends the run.
[[noreturn]] void get_agamma();

// ------------------------------------------------------------ the genomic block
// Delta = tau G^-1 - omega A22^-1 in hhinverse.g22 (both triangles; for
// "MISZTA2", "MISZTA3" in the APY parts g22core, g22diag), from G as
// calc_g22 left it and A22 (hhinverse.a22, "COLLEAU") or its inverse
// (hhinverse.a22inv, "INDIREC"); the group terms of phantom groups in
// geneticgroups.hq and qhhq.
void h22_arithm();
// G modified in the order: scaled to A22 or beta G + alpha J, epsilon I, the
// blend with A22 by lambda; then inverted (full or APY) and scaled by tau.
void modify_g22raw();
// G <- beta G + alpha with beta, alpha matching the mean diagonal and the
// overall mean of A22 (hhinverse.hbeta, haa). Equal means of G stop the run.
void scale_gtoa22();
// G <- lambda G + (1 - lambda) A22 (lower triangle of the full G, or the
// APY parts); lambda = 0: G <- A22, which must be held.
void g22_add_lambda22();
// G <- beta G + alpha J (the codes of a negative alpha resolved first).
void g22_plusj();
// The subtraction g22 -= x (x the omega-scaled A22-inverse, lower triangle)
// with the group terms of the phantom-group variant; g22 made symmetric.
void g22minusa22(Mat<double>& x);
// The group terms of the default variant (on Delta) or of "PHANTOMA" (on the
// symmetric x, the omega-scaled A22-inverse).
void phantom_ggrps(const Mat<double>* x);
// The encapsulated form: x <- the genotyped block of the inverse of the
// group-augmented NRM inverse.
void phantom_ggrpscaps(Mat<double>& x);
// x (nanim22 x nanim22, both triangles) <- A^22 - [A^21 A^2g] M^-1 [A^12;
// A^g2], M = [A^11 A^1g; A^g1 qhhq + 1] of the non-genotyped animals and the
// groups, by a sparse factor of M; the group entries from hq.
void a22inv_upgcaps(const Mat<double>& hq, const Mat<double>& qhhq, Mat<double>& x);
// geneticgroups.hq = -(A-inverse Q)' and qhhq = Q' A-inverse Q from the NRM
// inverse of relationship matrix 1 (in core or its file); b is set to 0 on
// entry and to 1 on return (the weight of qhhq in later sums).
void calc_qaq(double& b);
// The all-genotyped shortcut: g22 <- (G + epsilon I)^-1, both triangles, and
// "FullGRMInv.BIN"; the neutral factors are required.
void g22_arithm();
// Whether H22 in hhinverse.g22 (or its APY parts) is positive definite, by
// eigenvalues (hhinverse.h22eig) or Cholesky; reports, never stops.
void check_delta22();
// The file of the all-genotyped shortcut.
inline constexpr const char* fullgrminv_file = "FullGRMInv.BIN";
// Stops the run when an animal of the pedigree list has the type code 9 (a
// phantom group has no row among the genotyped animals of G or A22): the
// H-inverse and the A22-only runs call it once the types are counted.
void refuse_group_types();

// ------------------------------------------------------------ the H-inverse files
// The files of the H-inverse run by hhinverse.how_houtput: "GIN..." the text
// form, "BIN" the binary form, "BIN2" the split binary form (the dense
// block in the file of the name with "22" appended), all H-inverse =
// A-inverse + [0 0; 0 Delta] (the genotyped block of A-inverse merged into
// the genomic block first; the group rows of phantom parents); "DEL" the
// add-on file of Delta alone. Then the codes file, the summary and
// "HinvMeta"; after the all-genotyped shortcut of this run the codes file
// only. The log determinant first when hhinverse.need_deth.
void write_hinv();
// The add-on file filenames.hinvfile1: the log determinant, then (ID a, ID
// b, value), a <= b original IDs, of the upper triangle of Delta
// (hhinverse.g22); L: the summary lines so far (2, or 3 with metafounders).
void write_hdelta(int& L);
// The codes file (codes_filename of filenames.hinvfile2): running number,
// ID, type and the group columns of every animal, then the phantom groups;
// L grows by one.
void write_codes47(int& L);
// Stops when the group columns of the codes file have no layout: groups
// with a scale factor other than above 1, 1 or -9.
void check_codes_layout();
// The name of the codes file: the five characters after the first point
// of the H-inverse file name replaced by "codes", or ".codes" appended to a
// name without a point.
std::string codes_filename(const std::string& hinvfile);
// The summary block (lines 1..L of the message buffer and its own) appended
// to "SumPedigree.out" and copied to the log; then "HinvMeta" written.
// count: the elements of the H-inverse file.
void hinv_summary(int& L, double count);
// The warning on an H-inverse file of the APY form "MISZTA2": what it
// leaves out and what it is for (screen, log and the summary).
std::vector<std::string> miszta2_warning();
// "HinvMeta": 'W' writes the options of this H-inverse, 'R' restores them
// (nothing without the file), with a log line of every value restored.
void hinv_meta(char mode);
inline constexpr const char* hinvmeta_file = "HinvMeta";

// ------------------------------------------------------------ log det H
// hhinverse.deth = -deta11 - detgt: log det A^11 of every non-genotyped
// animal from a sparse factor, detgt as deth_g22term left it or from the
// genotyped block of the H-inverse as written (called after the merge); an
// H-inverse that is not positive definite stops the run.
void get_dethinv();
// hhinverse.deta11 (order hhinverse.nanim11r := singlestep.nanim11); a
// matrix that is not positive definite stops the run.
void pardiso_deta11();
// hhinverse.detgt = log det(tau G^-1 + (1 - omega) A22^-1) from g22 (tau
// G^-1, lower triangle) and ainv (A22^-1 unscaled, lower triangle), when
// hhinverse.need_deth; for omega 1 from hhinverse.detg22 alone.
void deth_g22term(const Mat<double>& ainv);
// mems.nnz_a11, nnz_a12, nnz_a22 and nnrminverse.nnrm by the animal types
// alone (every non-genotyped animal in A^11).
void count_ainv(int32_t ieff, int32_t iped, int32_t nanim);
// A^11 of the singlestep.nanim11 non-genotyped animals (rows by
// singlestep.ieqkk) as its upper triangle in compressed rows in linked_list;
// mems.nrc11 its elements. Needs count_ainv.
void get_a11(int32_t ieff, int32_t iped);

// ------------------------------------------------------------ the diagonal of H
// The diagonal of H for every animal into the ".hdiags" file
// (hdiags_filename): in "AFTER" from the dense G and A22 (or its inverse)
// of the H-inverse run; in "TLIKE" by the indirect products, ending the run.
void get_hdiag_leg();
// The option combinations the diagonal of H does not take: each refusal
// reported, then the work-in-progress stop. Called by the H-inverse run
// before its set-up, and again by get_hdiag_leg.
void hdiag_checkopts();
// hdiagonals.mm: the genotyped animals and their relatives (pedigree column
// iped), with the counts; hhinverse.nrelated their number.
void count_relatives(int32_t iped);
// d (nanim22) <- the diagonal of the G22 operator of proc_g22x.
void get_g22dia(int32_t nmfou, std::span<double> d);
// The H-diagonal file: the six characters after the first point of the
// H-inverse file name replaced by "hdiags".
std::string hdiags_filename(const std::string& hinvfile);

// ------------------------------------------------------------ running numbers
// singlestep.ieqkk of an animal outside the numbered groups.
inline constexpr int32_t ieqkk_none = -99999;
// Any APY form of the G-inverse ("MISZTAL", "MISZTA2".."MISZTA4").
inline bool is_apy_form(std::string_view form) { return form.substr(0, 6) == "MISZTA"; }

// singlestep.ieqkk for every animal of the pedigree list from its type
// singlestep.itvec: types 1 and 9 numbered together, types 2 and 3 as the
// genotyped animals 1..nanim22 (in the APY forms the core animals first,
// singlestep.nan22cor their count). nfit >= 1 (the start of the hybrid
// marker model, nfit equations per level) also sets the equation bounds
// mems.kkmrk0, kkmark, neqmark, kkpoly0, kkpoly with their listing.
void renumber_genos(int32_t nfit);
// singlestep.jeqkk (the animal of each genotyped running number) from
// singlestep.itvec and ieqkk when it is not allocated; sets
// geninverse.jeq_sequen (the animals ascend with the running numbers).
void make_jeqkk();

// ------------------------------------------------------------ dense block files
// A count of written elements in the reports of the files: right-aligned
// in 12 columns, wider when it needs more.
std::string x22_count(int64_t n);
// File name of write_x22: the stem of the matrix name ("g" "GRM", "a3"
// "A33", "a" "A22", "h" "H22", "p" "APY", "q" "GPY", else "X22"), "Inv"
// for namelen 6, then ".BIN" or ".dat".
std::string x22_filename(std::string_view name, int namelen, bool binary);
// Writes the upper triangle of x (copied from its lower triangle first),
// column by column, leaving out elements below hhinverse.zero_h22 in
// absolute value: binary records (i, j, x[, jeqkk(j), jeqkk(i)]) or text
// lines (i j x, or j i x jeqkk(j) jeqkk(i) with the animal numbers, which
// come when singlestep.jeqkk is allocated). nnz: elements written; fname:
// the file written.
void write_x22(Mat<double>& x, int namelen, std::string_view name, bool binary, int64_t& nnz,
               std::string& fname);
// As write_x22 under the six-letter name itself ("GRMraw", "GRMmod").
void write_xx22(Mat<double>& x, int namelen, std::string_view name, bool binary, int64_t& nnz,
                std::string& fname);
// Replaces the lower triangle of the positive definite x by that of its
// inverse (the upper triangle is left as it was); logdet: log determinant
// of x. A matrix that is not positive definite stops the run.
void invrt_x22(Mat<double>& x, int namelen, std::string_view name, double& logdet);
// The lower Cholesky factor of a (order n, column-major, leading dimension
// n) in place; a pivot (squared) within 16 n roundings of its diagonal
// element, or a failed factorisation (then with LAPACK's report under
// label), stops the run naming the matrix (what: 'g' G, else A22; core:
// its APY core block), why it may be singular and what to set.
void potrf_checked(double* a, int32_t n, char what, bool core, std::string_view label);
// Copies the lower triangle of a square matrix into its upper triangle, or
// the upper into the lower.
void mirror_lower(Mat<double>& x);
void mirror_upper(Mat<double>& x);

// ------------------------------------------------------------ marker input
// Fills mems.xmm2 from the marker-count file filenames.hmmarkerfile (text,
// 1-byte or 4-byte real binary by its extension); outside the H-inverse
// run it centres and scales the counts too.
void get_markmatrix();
// The whole marker file into mems.xmm2 as read (open_mark69, get_xmm2 with
// its check); a number of markers not given stops the run.
void read_markers();
// Opens the marker file in the form recorded in mems.how_read69 (and
// returned in form); check: a missing file stops the run. hdf5: the HDF5
// form was found (nothing is then opened).
void open_mark69(std::string& form, bool check, bool& hdf5);
// Closes the marker file.
void close_mark69();
// The record buffer of the form in mems.how_read69.
void alloc_tvec4();
// One pass over the open marker file: every record is read and checked
// (its length, its counts, the order of the IDs where the run needs it,
// their number against singlestep.nanim22); then back to the first record.
void check_marks(const std::string& form);
// Allocates mems.xmm2 and reads the open marker file into it (check: first
// check_marks); closes the file.
void get_xmm2(bool check);
// The running number of the animal with this ID in the list the run
// searches (-1 when the list is empty); an ID not in it stops the run.
void find_geno(int32_t id, int32_t& animal);
// Position (from 1) of id in the ascending ids, 0 when it is not there.
int32_t lookup_geno(std::span<const int32_t> ids, int32_t id);
// The stop of an ID outside the list searched.
[[noreturn]] void nofind_geno(int32_t id, int32_t first, int32_t last);
// HDF5 input and output of the marker matrix: not available, they stop.
[[noreturn]] void readm2frohdf5();
[[noreturn]] void writem2tohdf5();

// ------------------------------------------------------------ centring
// Centres mems.xmm2 in place for the H-inverse runs by hhinverse.how_center
// ("FREQ", "HALF", "BASE", "FIXP", "NONE") and hhinverse.how_grm
// ("VRADEN1", "YANG"); leaves the denominator d of G in hhinverse.ss_denom.
void center_marks();
// The centring of the other runs ("FREQ", "HALF", "NONE"): keeps the
// frequencies in hhinverse.fvec and leaves 1/d in hhinverse.ss_denom when
// it is negative on entry.
void center_xmm2();
// Base-population allele frequencies from the uncentred mems.xmm2 and
// A22-inverse (from hhinverse.a22inv, or hhinverse.a22 inverted in place),
// written to "BaseFreq.dat"; freq: one per marker.
void mcpeek(Vec<double>& freq);

// Kernel: centres every column j of the allele counts m by 2 p(j) (counts
// rounded to 0, 1, 2 first; YANG: divided by sqrt(2pq), which must exceed
// min_2pq) and returns sum 2pq (VanRaden) or the number of columns (YANG);
// observed: p(j) is set first to the frequency in column j (its sum / 2n).
// A count that rounds outside 0 to 2 stops the run.
double center_columns(Mat<double>& m, Vec<double>& p, bool observed, bool yang, double min_2pq);

// ------------------------------------------------------------ G
// Raw G = M M'/d from mems.xmm2 (centred here), once per run: in full in
// hhinverse.g22 with its means, or in the APY parts g22core and g22diag.
void calc_g22();
// hhinverse.g22 (full) or g22core and g22diag (the APY parts).
void alloc_g22(bool full);
// The same for hhinverse.a22, a22core and a22diag.
void alloc_a22(bool full);
// Means and extremes of the symmetric x of order n = singlestep.nanim22
// (its upper triangle is set from the lower): all elements, off-diagonal,
// diagonal. One animal has no off-diagonal mean: the run stops.
void means_x22(std::string_view name, double& mean_all, double& mean_off, double& mean_diag,
               double& min_off, double& max_off, double& min_diag, double& max_diag,
               Mat<double>& x);
// Splits the full G ("G") or A22 ("A") into its APY parts and releases it.
void pull_apyparts(std::string_view name, bool flag);
// alpha and beta of beta G + alpha J from the codes -9, -19, -29 of
// hhinverse.halpha and the means of A22 and G; a negative alpha is set to 0
// unless hhinverse.keep_alpha.
void calc_halpha();
// Statistics of G_nn - G_nc G_cc^-1 G_cn of the APY non-core animals of the
// full G (both triangles), with the listing of its diagonal.
void nnz_noncore(const Mat<double>& g);
// The file of output channel 117: the diagonal of the APY non-core
// conditional matrix, and the listing of the metafounder estimation.
inline constexpr const char* listing117_file = "GenomicListing117.dat";

// Kernels: the lower triangle of g (n x n) = f m m' for m of n rows;
// core (nc x n) = f m_c m' (core block with both triangles, then the core
// by non-core block) and diag(k) = f m_k m_k' for the non-core rows
// k = nc+1..n. Tiles of fixed size on the threads of the run, BLAS in one
// thread each: the results do not depend on the thread count.
void form_g22(const Mat<double>& m, double f, Mat<double>& g);
void form_g22_apy(const Mat<double>& m, int32_t nc, double f, Mat<double>& core,
                  Vec<double>& diag);
// Kernel: the lower triangle of c (n x n, leading dimension ldc) = f a a'
// (trans false: a of n rows and k columns) or f a' a (trans true: a of k
// rows and n columns), leading dimension lda, plus beta c; in the tiles of
// form_g22.
void syrk_tiled(bool trans, int64_t n, int64_t k, double f, const double* a, int64_t lda, double* c,
                int64_t ldc, double beta = 0.0);
// Kernel: c (m x n) = f op(a) op(b) + beta c, op(a) of m rows and k
// columns (a' when transa), op(b) of k rows and n columns; tiles of c of a
// size set by m and n on the threads of the run, BLAS in one thread each.
void gemm_tiled(bool transa, bool transb, int64_t m, int64_t n, int64_t k, double f, const double* a,
                int64_t lda, const double* b, int64_t ldb, double beta, double* c, int64_t ldc);
// Kernel: b (m x n) <- f b (l')^-1 for the lower triangular l of order n;
// blocks of rows of fixed size on the threads, BLAS in one thread each.
void trsm_rows_tiled(int64_t m, int64_t n, double f, const double* l, int64_t ldl, double* b, int64_t ldb);
// Kernel: y = f op(a) x for a of m rows and n columns (leading dimension
// lda), op(a) = a' when trans; tiles of fixed size of the result on the
// threads of the run, BLAS in one thread each.
void gemv_tiled(bool trans, int64_t m, int64_t n, double f, const double* a, int64_t lda,
                const double* x, double* y);

// ------------------------------------------------------------ inverses of G
// G-inverse by the Woodbury identity, without forming G, into the lower
// triangle of hhinverse.g22 (hhinverse.apy_form "WOODBUR"): the epsilon form
// (beta/d) M M' + epsilon I for lambda 1 and alpha 0, with its log
// determinant in logdet; or the form blended with A22,
// (1 - lambda) A22 + lambda (beta/d) M M' + lambda alpha J for epsilon 0,
// with A22-inverse from hhinverse.a22 (Colleau, inverted in place) or the
// Schur complement, optionally of reduced rank (hhinverse.wood_eigpc > 0:
// the leading eigenvectors of the inner matrix, kept in "Wood_Evals.dat"
// and "Wood_Evecs.BIN" for later runs on the same matrix). Centres
// mems.xmm2 and frees it; leaves 1/d in hhinverse.ss_denom. name: the
// matrix name in the labels. Nothing for no genotyped animal.
void g22inv_wood(int namelen, std::string_view name, double& logdet);
// The stops of alpha in a form that takes none: the Woodbury form with
// lambda 1 and epsilon above 0, and alpha after the blend with A22
// ("POSTLAMBDA" of "HinvOverride"); each says what to change.
[[noreturn]] void refuse_wood_alpha();
[[noreturn]] void refuse_postlambda_alpha();
// Eigen-decomposition of the symmetric x of order m (lower triangle; the
// inner matrix of the reduced-rank Woodbury form), reused from
// "Wood_Evals.dat" and "Wood_Evecs.BIN" when they were made from a matrix
// of the same elements: q receives the number of leading eigenvectors
// reaching hhinverse.wood_eigpc per cent of the trace, and x becomes zero
// but for its last q columns, the kept eigenvectors each scaled by
// 1/sqrt(1 + eigenvalue).
void eigdec_mpm(Mat<double>& x, int32_t m, int32_t& q, int namelen, std::string_view name);
// The eigen-decomposition files of the Woodbury form.
inline constexpr const char* wood_evals_file = "Wood_Evals.dat";
inline constexpr const char* wood_evecs_file = "Wood_Evecs.BIN";
inline constexpr const char* tmatrix_file = "Tmatrix.BIN";

// All eigenvalues of the symmetric x of order singlestep.nanim22 (lower
// triangle; destroyed): rank, log determinant, extremes, condition number,
// hhinverse.n95/n98/n99, the table "GRMEig.dat" (name "g22") or
// "H^22Eig.dat" ("h22"), the eigenvectors ("EIGVECS": "GRMEVecs.BIN" or
// ".dat") and, with hhinverse.g22inv_out, the (generalised) inverse from
// the eigenvectors in the lower triangle of x, written as the G-inverse.
// In an APY form the rank alone (eigenvalues above numbers.zero).
void eigdec_x22(Mat<double>& x, int namelen, std::string_view name, int32_t& rank, double& logdet,
                double& emax, double& emin);

// The APY core: marks singlestep.nanim33 genotyped animals with type 3 in
// singlestep.itvec by hhinverse.apy_core ("PEDFI" the pedigree's marks,
// "FIRST", "RANDM", "PROGY"), the size from hhinverse.apy_prop when it is
// positive.
void set_apycore();
// Replaces the APY parts of G (name "g...": g22core, g22diag) or A22
// ("a...": a22core, a22diag) by those of the APY inverse; logdet 0. Builds
// (and writes when asked) the APY approximation first when
// hhinverse.g22_out / a22_out or check_h22 ask for it.
void invrt_g22apy(int namelen, std::string_view name, double& logdet);
// Kernel: the APY inverse in place of the parts (core: nc x n, the core
// block then the core by non-core block; diag: nc+1..n, the non-core
// diagonal). tag names the failures; a conditional variance not above a
// small tolerance relative to its diagonal stops the run naming the animal.
// logdet: the log determinant of the matrix inverted, log det Gcc + sum of
// the log conditional variances m_j of the non-core animals.
void gapy_parts(Mat<double>& core, Vec<double>& diag, std::string_view tag, double* logdet = nullptr);
// Kernel: the n x n matrix whose inverse is the APY inverse of the parts
// (from full when it is allocated, else from core and diag) into x.
void gapy_matrix(const Mat<double>& full, const Mat<double>& core, const Vec<double>& diag,
                 std::string_view tag, Mat<double>& x);
// Writes the part-stored matrix (core, diag) to "GPYInv", "APYInv" or
// "XPYInv" (name "g", "a", else) ".BIN" or ".dat": entries (i, j, value[,
// animal of i, animal of j]) of the core block, the core by non-core block
// and the non-core diagonal, exact zeros left out; nnz: the count of
// positions of the part-stored form, zeros included; fname: the file.
void write_g22apy(const Mat<double>& core, const Vec<double>& diag, int namelen, std::string_view name,
                  bool binary, int64_t& nnz, std::string& fname);

// The GRM-only run: G from the marker file alone, its eigenvalues, G and/or
// its inverse ("FULLINV", "WOODBUR", "MISZTAL") in their files, a section
// of "SumPedigree.out"; ends the run.
[[noreturn]] void get_grmonly();

// ------------------------------------------------------------ A22 by Colleau's method
// hhinverse.a22 (lower triangle computed, then mirrored) with its means,
// without forming A: for every genotyped animal one pass backwards and one
// forwards over the genotyped animals and their ancestors, with the Gamma
// of nmfou metafounders between them; written when hhinverse.a22_out, and
// reduced to the APY parts for "MISZTA2".."MISZTA4". Nothing without
// genotyped animals.
void calc_a22(int32_t nmfou, bool write_file = true);
// calc_a22 with no metafounders and no A22 file (the pedigree of the
// metafounder Gamma estimate); the argument is not read.
void calc_a2222(int32_t unused);
// x (nanim22, in running-number order) <- A22 x by Colleau's passes (one
// each way over the pedigree); the first call prepares a22indirect.mmm and
// nnrminverse.nrmdiag.
void calc_aa22x(int32_t nmfou, std::span<double> x);
// The same for the nb columns of x (nanim22 rows each), side by side on the
// threads.
void calc_aa22x_block(int32_t nmfou, int64_t nb, double* x);
// d (nanim22) <- the diagonal of A22, one column pass per genotyped animal.
void calc_a22diag(int32_t nmfou, std::span<double> d);
// nnrminverse.nrmdiag (1/d per animal) of relationship matrix
// pedigreelist.iranno(1): the in-core column, or record 3 of its file.
void load_nrmdiag();

// ------------------------------------------------------------ blocks of the NRM inverse
// Every element (row animal, column animal, value) of the NRM inverse of
// effect ieff (iped < 1: its own relationship matrix), from the in-core copy
// or from its file as nrm44 reads it (element count, short records, levels
// checked). Its order must be nanim = numbers.nanim, and every element must
// have 1 <= column <= row <= nanim: otherwise the run stops naming the source.
void for_nrm_elements(int32_t ieff, int32_t iped, int32_t nanim, element_sink put);
// Block 1 holds the non-genotyped animals kept (singlestep.mmty marked,
// singlestep.keqkk their running numbers 1..hhinverse.nanim11r): ancestors
// of genotyped animals and descendants, through non-genotyped animals, of
// genotyped or marked ones. Block 2 holds the genotyped animals (types 2 and
// 3, singlestep.ieqkk). The blocks come from the NRM inverse of effect ieff
// (iped < 1: its own relationship matrix) in core or in its file; nanim
// (numbers.nanim) must be the order of that matrix. Every element is
// checked: 1 <= column <= row <= nanim.
void count_related();
// mems.nnz_a11, nnz_a12, nnz_a22 (the A^22 count an upper bound: pairs with
// a group count too) and nnrminverse.nnrm.
void count_aainv(int32_t ieff, int32_t iped, int32_t nanim);
// A^11 of n rows into linked_list (ifirst, ivcol, zhz), tri "LOW" (row >=
// column) or "UPP" (row <= column); count mems.nrc11.
void get_aa11(int32_t ieff, int32_t iped, int32_t n, std::string_view tri);
// A^12 (nrows kept animals by the genotyped ones) into mems.kfirst, kvcol,
// zhza12; count mems.nrc12.
void get_aa12(int32_t ieff, int32_t iped, int32_t nanim, int32_t nrows);
// A^21 (after get_aa12) into mems.kfirst2, kvcol2, zhza21; count back into
// mems.nrc12. An empty A^12 gives an empty block.
void get_aa21(int32_t ieff, int32_t iped, int32_t nanim);
// A^22 of n rows into mems.kfirst3, kvcol3, zhza22 ("LOW" or "UPP" as for
// get_aa11, by the running numbers whatever their order); count mems.nrc22.
void get_aa22(int32_t ieff, int32_t iped, int32_t n, std::string_view tri);
// Adds x to element (row, column) of the row-linked store st (columns
// ascending within a row; a new element in the next free slot). A slot
// beyond the capacity of st stops the run.
void knkzhz3(int32_t row, int32_t column, double x, linked_list_t& st);
// As knkzhz3; a row or column below 1 is passed over.
void lnkzhz3(int32_t row, int32_t column, double x, linked_list_t& st);
// Replaces the compressed matrix of order n in linked_list (ifirst, ivcol,
// zhz) by its transpose: the lower triangle becomes the upper.
void a11_upper33(int32_t n);

// ------------------------------------------------------------ the solver of A^11
// Set-up of the solver (my_pardiso) for A^11 of order n in linked_list as
// its upper triangle: the factor held before is released, the parameters
// set; convert: A^11 is held as its lower triangle and is turned over
// first. ieff, iped: the calling convention of the block routines.
void cholset_a11_pardiso(int32_t ieff, int32_t iped, int32_t n, bool convert);
// One call of the solver of A^11 (order hhinverse.nanim11r, linked_list):
// phase 11 analysis, 22 factorisation, 33 solve of the nrhs right-hand
// sides b (nanim11r rows each) in place, 331 forward substitution only
// (b <- L^-1 P b), -1 release. A failure stops the run naming the step.
void pardiso_a11(int32_t phase, double* b, int64_t nrhs);

// ------------------------------------------------------------ A22-inverse
// hhinverse.a22inv = A^22 - A^21 (A^11)^-1 A^12 in full (both triangles),
// computed afresh at every call for the pedigree at hand; A^22 alone when
// no non-genotyped animal is kept.
void aa22inv_indirect();
// The Schur-complement term -A^21 (A^11)^-1 A^12 into hhinverse.a22inv:
// the lower triangle by one forward substitution and a rank-k update (nrhs
// 0 or at least nanim22), or in blocks of nrhs columns (-9: the current
// my_pardiso.par_nrhs) by full solves and sparse products.
void pardiso_aa11schur(int32_t nrhs);

// ------------------------------------------------------------ indirect operators
// Prepares the products below once: the kept animals, the four blocks (A^22
// as its lower triangle) and the factor of A^11, all kept to the end of
// the run.
void setup_a22indirect();
// x (nanim22) <- A22^-1 x = A^22 x - A^21 (A^11)^-1 A^12 x; unit: x is the
// unit vector of running number j, and A^12 x is row j of A^21.
void proc_a22x(bool unit, int32_t j, std::span<double> x);
// x <- G22 x = lambda (beta M M'/s + epsilon I + alpha J) x + (1 - lambda)
// A22 x for the centred mems.xmm2 ("VRADEN1" only; the alpha term for a
// positive alpha, the A22 term for lambda < 1).
void proc_g22x(std::span<double> x);
// The same for the nb columns of x (nanim22 rows each, one after another):
// the solves and the products of all the columns together; with unit, column
// b is the unit vector of running number j0 + b.
void proc_a22x_block(bool unit, int32_t j0, int64_t nb, double* x);
void proc_g22x_block(int64_t nb, double* x);

// ------------------------------------------------------------ the A22-only run
// A22 (Colleau) and/or its inverse (Schur complement) of the pedigree in
// their dense files, with a section of "SumPedigree.out"; ends the run.
[[noreturn]] void get_a22();

}  // namespace tvn
