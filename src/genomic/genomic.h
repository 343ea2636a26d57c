// Genotypes, genomic relationships and the single-step H-inverse.
//
// For breeders who combine genotypes with the pedigree: the H-inverse run
// ("--hinv") reads the marker counts, forms G (centred, scaled, blended,
// APY or Woodbury forms) and A22 or its inverse, and writes the H-inverse
// files (A-inverse + [0 0; 0 Delta], Delta = tau G^-1 - omega A22^-1), its
// log determinant, diagonal and summary; the GRM-only, A22-only and
// A-Gamma-only runs and the metafounder Gamma estimate are its relatives.
// The single-step solvers and the SNP stage take G, A22 and the blocks of
// the NRM inverse from here.
//
// The routines work on the shared records hhinverse (settings, the dense
// genotyped-block matrices and their inverses or APY parts, summary
// results), the genotyped-animal fields of singlestep, the marker matrix
// mems.xmm2 (one row per genotyped animal, one column per marker) and
// metafounds; the kernels take their matrices as arguments. A dense
// genotyped-block matrix is a Mat<double> of order singlestep.nanim22 in
// the order of the genotyped running numbers, its lower triangle the master
// copy.
//
// Status: a file or setting that cannot be used stops the run naming it
// (stoptavrin); the runs of this stage end the run. Every product and
// inverse gives the same bits for any thread count (fixed tiles summed in
// order, BLAS in one thread per tile, factorisations in one thread).
//
// The interface: this header (the runs, the genomic block, the H-inverse
// files, log det H, the diagonal of H, the running numbers),
// genomic/gmatrix.h (marker input, centring, G, its inverses and the dense
// files) and genomic/a22.h (A22, the blocks of the NRM inverse, the solver
// of A^11, A22-inverse and its operators).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvn_array.h"
#include "mme/mme.h"
#include "genomic/a22.h"
#include "genomic/gmatrix.h"

namespace tvn {

struct linked_list_t;

// ------------------------------------------------------------ the H-inverse run
// The run of "--hinv"; ends the run.
void hinverse();
// The result files of the H-inverse run as set up by the parameter file:
// the H-inverse (or add-on) file, its codes, its diagonal when asked for,
// "HinvMeta" and the pedigree summary; none for the single-matrix runs.
std::vector<std::string> hinv_result_files();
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
// The warning on A22 in the APY form with omega 1 (a22_in_apy_form of the
// run's settings; empty otherwise): A-inverse less omega times the APY
// A22-inverse may be indefinite, and the omega to try (screen, log and
// the summary).
std::vector<std::string> apy_a22_warning();
// The same cause for the stop of a solver whose equations are not positive
// definite: lines naming the H-inverse of "HinvMeta" in the working
// directory when it was built with A22 in the APY form and omega 1; empty
// otherwise (no file, another form, a file that cannot be read).
std::vector<std::string> apy_a22_solver_note();
// "HinvMeta": 'W' writes the options of this H-inverse, 'R' restores them
// (nothing without the file), with a log line of every value restored.
void hinv_meta(char mode);
inline constexpr const char* hinvmeta_file = "HinvMeta";

// ------------------------------------------------------------ log det H
// hhinverse.deth = -deta11 - detgt: log det A^11 of every non-genotyped
// animal from a sparse factor, detgt as deth_g22term left it or from the
// genotyped block of the H-inverse as written (merged: after the merge with
// A^22; otherwise the block holds Delta of the add-on file); an H-inverse
// that is not positive definite stops the run.
void get_dethinv(bool merged = true);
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
// A22 inverted in the APY form too: Colleau's A22 with "MISZTA2".."MISZTA4".
inline bool a22_in_apy_form(std::string_view how_a22, std::string_view form) {
  return how_a22 == "COLLEAU" && (form == "MISZTA2" || form == "MISZTA3" || form == "MISZTA4");
}
// The run leaves A22's inverse to the reader of its add-on file: the APY
// forms held in parts ("MISZTA2", "MISZTA3") with A22 "INDIREC" and the
// add-on form "DELTA". The file then holds tau G^-1's parts with omega in
// its first record, and "--s2step" applies omega A22^-1 by sparse solves;
// the run forms neither A22 nor its inverse.
inline bool a22inv_left_to_reader(std::string_view how_a22, std::string_view form, std::string_view houtput) {
  return how_a22 == "INDIREC" && (form == "MISZTA2" || form == "MISZTA3") && houtput.substr(0, 3) == "DEL";
}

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

}  // namespace tvn
