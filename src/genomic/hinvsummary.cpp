// The summary of the H-inverse run, appended to "SumPedigree.out" and the
// log, and the option record "HinvMeta" that later runs read back.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/ssimulation.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

constexpr int sumped_unit = 9;

// Column 52 for the "=" lines the value up with the other entries. A double, as the count of
// non-zero elements is passed as one.
std::string f1d(std::string_view label, double v) { return fformat("(1x,a,t52,'=',3g20.8)", {label, v}); }
std::string f1n(std::string_view label) { return fformat("(1x,a,t52,'=')", {label}); }
std::string f2n(std::string_view label, std::initializer_list<FArg> v) {
  // The label goes in first because the format takes its arguments in order; up to five integers
  // then fit on the same line.
  std::vector<FArg> a{FArg(label)};
  a.insert(a.end(), v.begin(), v.end());
  return fformat("(1x,a,t52,'=',(t53,5i13))", std::span<const FArg>(a));
}
std::string f4(std::string_view label, bool v) { return fformat("(1x,a,t52,'= ',L1)", {label, v}); }

std::string trimmed(const std::string& s) { return rtrim(s); }

// The animal's original ID of a genotyped position (0 outside 1..nanim22).
int64_t id_of(int32_t pos) {
  const singlestep_t& ss = singlestep;
  // Also guards the case without a jeqkk table, so callers may pass a position that was not set.
  if (pos < 1 || pos > ss.nanim22 || !ss.jeqkk.allocated()) return 0;
  // Two steps: jeqkk turns the genotyped position into the animal's number in the pedigree, and
  // that number is the row in idwec.
  return pedigreelist.idwec(ss.jeqkk(pos), 1);
}

const char* meta_file = "HinvMeta";

}  // namespace

// Shared by hinverse(), which writes it as a warning, and hinv_summary(), which puts it in the
// summary. The callers test the form first; this function does not.
std::vector<std::string> miszta2_warning() {
  return {ff("WARNING: APY form \"MISZTA2\": the elements of A-inverse between two non-core genotyped animals"),
          ff("... are left out of the H-inverse file, which is therefore not the APY H-inverse: a BLUP"),
          ff("... run on it differs from APY single-step; for that use MISZTA3 (writes them), MISZTAL or MISZTA4")};
}

namespace {

std::vector<std::string> apy_a22_lines(std::string_view form) {
  return {ff("WARNING: A22 in the APY form (", dq(std::string(form)), ") with omega = 1: A-inverse less omega times the"),
          ff("... APY A22-inverse may be indefinite when the non-core genotyped animals are not independent"),
          ff("... given the core, and with it the H-inverse and the single-step equations (a solver then"),
          ff("... stops: \"not positive definite\"); try a smaller omega, HINV OMEGA 0.7 (0.5 to 0.9)")};
}

}  // namespace

std::vector<std::string> apy_a22_warning() {
  const hhinverse_t& h = hhinverse;
  if (!a22_in_apy_form(h.how_a22, h.apy_form) || h.homega != 1 || singlestep.nanim22 < 1) return {};
  return apy_a22_lines(rtrim(h.apy_form));
}

// Works from the record on disk and not from the settings in memory, so it can serve a run that
// did not build the H-inverse. A missing, short or unreadable record gives an empty result rather
// than a stop, as this is just a hint added to another message.
std::vector<std::string> apy_a22_solver_note() {
  std::error_code ec;
  if (!std::filesystem::exists(meta_file, ec)) return {};
  std::ifstream in(meta_file);
  std::vector<std::string> lines;
  for (std::string line; lines.size() < 12 && std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 12) return {};
  // Line numbers count from 1, as in hinv_meta(). The text fields start in column 4, after three
  // blanks.
  const auto text = [&](size_t k, size_t w) { return rtrim(lines[k - 1].size() > 3 ? lines[k - 1].substr(3, w) : ""); };
  double omega = 0;
  const std::string field = lines[6].substr(0, 20);
  FreeReader r(field);
  if (r.next(omega) != ReadStatus::ok) return {};
  const std::string form = text(12, 7);
  if (!a22_in_apy_form(text(10, 7), form) || omega != 1) return {};
  // The title line ends with the file name in quotes, so everything from the first quote on is the
  // name as it should be shown.
  const size_t q = lines[0].find('"');
  const std::string file = q == std::string::npos ? std::string() : lines[0].substr(q);
  return {ff("   -> likely cause: the H-inverse ", rtrim(file), " (\"", meta_file, "\") was built with A22 in the APY"),
          ff("      form (", dq(form), ") and HINV OMEGA 1: A-inverse less omega times the APY A22-inverse may be"),
          ff("      indefinite; build it again with a smaller omega, HINV OMEGA 0.7 (0.5 to 0.9)")};
}

// L comes in as the number of message lines already filled, and the summary is added behind them.
// The whole block then goes to the summary file and the log, the slots are emptied and the option
// record is written. Entries that do not apply are left out, so the length varies from run to run.
void hinv_summary(int& L, double count) {
  hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const geneticgroups_t& gg = geneticgroups;
  const pedigreelist_t& pl = pedigreelist;
  // Once all message slots are used, further entries are dropped without a message; new entries
  // placed early can therefore push out later ones.
  auto add = [&](const std::string& s) {
    if (L < errorlines_t::nlines) errl(++L, s);
  };
  add(f1("Operational zero for elements of H^{-1}", h.zero_h22));
  // The inverse has the opposite sign: a log determinant of H of 12.5 is shown as -12.5. Zero
  // stands for not calculated and is passed as plain 0.0, which avoids a negative zero.
  add(f1("Value for log determinant of H^{-1}", h.deth == 0 ? 0.0 : -h.deth));  // deth: log det H
  if (h.deth != 0 && h.deta11 < 1e36) add(f1(" ... for log det (A11)", -h.deta11));
  add(f1("Constant added to diagonals of G (epsilon)", h.hepsil));
  add(f1("Multiple of J added to G (alpha)", h.halpha, h.halpha1));
  add(f1("Weighting factor for G (vs polygenic; lambda)", h.hlambda));
  add(f1("Scale factor for A_22^{-1} (omega)", h.homega));
  add(f1("Scale factor for G_22^{-1} (tau)", h.htau));
  add(f3("Centering of markers", dq((h.how_center + "    ").substr(0, 4))));
  add(f3("Method for GRM (one triangle)", dq(trimmed(h.how_grm))));
  add(f3("Method for GRM Inverse", dq(trimmed(h.apy_form))));
  if (h.apy_form == "MISZTA2")
    for (const std::string& l : miszta2_warning()) add(l);
  for (const std::string& l : apy_a22_warning()) add(l);
  // ss_denom holds the reciprocal, the factor applied to the products: 0.002 is shown as a
  // denominator of 500. Zero is caught before the division.
  add(f1("Denominator of G", h.ss_denom != 0 ? 1 / h.ss_denom : 0.0));
  add(f3("Method to calculate A22/A22^{-1}", dq(trimmed(h.how_a22))));
  if (h.scalegtoa22) {
    add(f4("Scale G to align with A22 (Christensen 2012)", true));
    add(f1("... constant (alpha)", h.haa));
    add(f1("... scale factor (beta)", h.hbeta));
  }
  add(f2("No. of markers count per record", mems.msnp));
  add(f2("No. of markers counts used", mems.nsnp));
  add(f2("No. of non-genotyped animals", ss.nanim11));
  add(f2("No. of genotyped animals", ss.nanim22));
  if (ss.nanim33 > 0) {
    add(f2("No. of genotyped \"core\" animals", ss.nanim33));
    // Found by difference, as no count of its own is kept: 5000 genotyped with 1200 in the core
    // gives 3800.
    add(f2("No. of genotyped \"non-core\" animals", ss.nanim22 - ss.nanim33));
    add(f3("Selection of \"core\" animals", dq(trimmed(h.apy_core))));
    if (h.apy_core.substr(0, 5) == "RANDM")
      add(f2n("Seeds used for RNG", {ssimulation.iseed1, ssimulation.iseed2}));
  }
  if (gg.ggphantoms) {
    add(f1n("H-inverse augmented by \"phantom\" genetic groups"));
    add(f2("Number of genetic groups", gg.nggroups));
    add(f2("Group number omitted (-9 for none)", gg.kggzer0));
  }
  add(f1d("No. of non-zero elements in H-inverse", count));
  if (pl.nmfou > 0) {
    add(f2("No. of meta-founders", pl.nmfou));
    if (pl.nmfou == 1) {
      add(f1("... self-relationship \"gamma\"", pl.mf_gamma1));
    } else {
      add(fformat("(1x,a,t52,4a)", {"... self-relationship matrix \"Gamma\""}));
      // A larger matrix is cut to its leading 10 by 10 part, to keep the lines readable and save
      // message slots; a line below then says so.
      const int32_t m = std::min(pl.nmfou, 10);
      for (int32_t i = 1; i <= m; ++i) {
        // A row begins with its number, and the values are appended to the same string. Without a
        // stored matrix zeros are printed.
        std::string l = fformat("(i6)", {i});
        for (int32_t j = 1; j <= m; ++j)
          l += fformat("(f10.5)", {pl.mfgamma.allocated() ? pl.mfgamma(i, j) : 0.0});
        add(l);
      }
      if (pl.nmfou > 10) add(fformat("(1x,a,t52,4a)", {"... values for n > 10 not shown"}));
    }
    if (h.mfnn > 0) {
      add(f1("... estimated: SNP minimum frequency", h.freqmf));
      add(f2("... estimated: no. of SNPs used", h.mfnn));
    }
    add(f4("... scaling of H_MF^{-1} (T=true,F=false)", h.scale_agamma));
    add(f1("... factor: var_related -> var_unrel./k", h.meta_scale));
  }
  // Positions count from 1, so zero means that no extremes were found and the block is skipped.
  // This also protects the look-ups in jeqkk below.
  if (h.idhmin > 0 && h.idhmax > 0) {
    add(f1("Minimum & maximum diagonal elements in H22", h.dh22min, h.dh22max));
    add(f2n("... positions", {h.idhmin, h.idhmax}));
    // Both IDs must be fetched before the next two lines, since id_of() expects genotyped
    // positions.
    const int64_t a = id_of(h.idhmin), b = id_of(h.idhmax);
    // From here on idhmin and idhmax hold animal numbers of the pedigree and no longer positions,
    // so they must not go through id_of() or jeqkk again.
    h.idhmin = ss.jeqkk(h.idhmin);
    h.idhmax = ss.jeqkk(h.idhmax);
    add(f2n("... orginal IDs", {a, b}));
    // positions of off-diagonal extremes exist only with two genotyped animals
    if (h.ihmin > 0 && h.jhmin > 0 && h.ihmax > 0 && h.jhmax > 0 && h.h22min <= h.h22max) {
      add(f1("Minimum & maximum off-diagonal elements in H22", h.h22min, h.h22max));
      add(f2n("... positions: min", {h.ihmin, h.jhmin, id_of(h.ihmin), id_of(h.jhmin)}));
      add(f2n("... positions: max", {h.ihmax, h.jhmax, id_of(h.ihmax), id_of(h.jhmax)}));
    }
  }
  // In this and the following entries a mean of exactly zero is taken as not calculated, and the
  // entry is left out together with its extremes.
  if (h.a22bar != 0) add(f1("Mean of all elements in A22", h.a22bar));
  if (h.da22bar != 0) {
    add(f1("Mean of diagonal elements of A22", h.da22bar));
    add(f1("... minimum & maximum", h.da22min, h.da22max));
  }
  if (h.aa22bar != 0) {
    add(f1("Mean of off-diagonal elements in A22", h.aa22bar));
    // A22 in APY parts alone has no extremes of the pairs of two non-core animals
    if (h.a22min <= h.a22max) add(f1("... minimum & maximum (off-diagonal elements)", h.a22min, h.a22max));
  }
  if (h.gbar != 0) add(f1("Mean of all elements of \"raw\" G", h.gbar));
  if (h.dgbar != 0) {
    add(f1("Mean of diagonal elements \"raw\" G", h.dgbar));
    add(f1("... minimum & maximum", h.dg22min, h.dg22max));
  }
  if (h.ggbar != 0) {
    add(f1("Mean of off-diagonal elements in G", h.ggbar));
    add(f1("... minimum & maximum (off-diagonal elements)", h.g22min, h.g22max));
  }
  add(f1("Log determinant of  G", h.detg22));

  // The file is opened to add to it, so summaries of earlier steps are kept.
  unit_open(sumped_unit, filenames.sumpedfile, true);
  std::ostream& o = unit(sumped_unit);
  for (int k = 1; k <= L; ++k) o << errorlines.errl(k) << '\n';
  write_tvnbottom(sumped_unit);
  if (L < errorlines_t::nlines) ++L;
  write_errlines(-1, L, false);
  // The slots are shared by all messages of the program. Emptying them keeps lines of this long
  // summary from turning up behind a later, shorter message.
  for (int k = 1; k <= errorlines_t::nlines; ++k) errorlines.errl(k).clear();
  hinv_meta('W');
}

// Mode 'W' writes the settings, 'R' restores them and any other mode does nothing. Lines are known
// by their number alone, not by their labels, so the order of writing, the numbers in the 'R'
// branch and those in apy_a22_solver_note() must be changed together.
void hinv_meta(char mode) {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  geneticgroups_t& gg = geneticgroups;
  // In these formats the value stands at the left and its label starts in column 35. The readers
  // below cut out fixed columns, 20 for a real, 16 for an integer and from the fourth on for text,
  // so the widths must agree with them.
  const FFormat F1("(g20.6,t35,a,g20.6)"), F2("(3x,a,t35,a)"), F3("(i16,t35,a)"), F4("(2i16,t35,a)"),
      F5("(3x,l1,t35,a)");
  if (mode == 'W') {
    // The add-on form "DELTA" has a file of its own; this picks the name shown in the title line.
    const std::string file = rtrim(h.how_houtput.substr(0, 3) == "DEL" ? filenames.hinvfile1 : filenames.hinvfile2);
    std::string t = "Summary of options for H-inverse created: " + dq(file) + "\n";
    // When G was scaled to A22, the constant found there takes the place of alpha. Reading puts
    // the first number of this line into halpha in either case.
    std::string l2 = h.haa != 0 ? F1.line({h.haa, "alpha"}) : F1.line({h.halpha, "alpha", h.halpha1});
    t += l2 + "\n";
    if (h.haa == 0) screen() << F1.line({h.halpha, "alpha  ", h.halpha1}) << '\n';
    t += F1.line({h.hbeta, "beta"}) + "\n";
    t += F1.line({h.hlambda, "lambda"}) + "\n";
    t += F1.line({h.hepsil, "epsilon"}) + "\n";
    t += F1.line({h.htau, "tau"}) + "\n";
    t += F1.line({h.homega, "omega"}) + "\n";
    t += F1.line({h.base_limit, "base limit"}) + "\n";
    // Padded to the fixed width that text() cuts out when the record is read back.
    t += F2.line({padto(h.how_center, 4), "centering of marker counts"}) + "\n";
    t += F2.line({padto(h.how_a22, 7), "method to build/invert A22"}) + "\n";
    t += F2.line({padto(h.how_grm, 7), "method to build GRM"}) + "\n";
    t += F2.line({padto(h.apy_form, 7), "method to invert GRM"}) + "\n";
    t += F2.line({padto(h.apy_core, 5), "method to determine \"core\" animals"}) + "\n";
    t += F2.line({padto(h.how_houtput, 5), "form of output of H-inverse"}) + "\n";
    t += F4.line({mems.nsnp, mems.msnp, "no. of markers"}) + "\n";
    t += F3.line({ss.nanim11, "no. of non-genotyped animals"}) + "\n";
    t += F3.line({ss.nanim22, "no. of genotypes"}) + "\n";
    t += F3.line({ss.nanim33, "no. of \"core\" genotypes"}) + "\n";
    t += F3.line({gg.nggroups, "no. of genetic groups"}) + "\n";
    t += F3.line({gg.kggzer0, "group number omitted (-9 for none)"}) + "\n";
    t += F1.line({h.deth, "log determinant of H (0 -> not calculated)"}) + "\n";
    // Written as the denominator itself, the reciprocal of ss_denom; reading turns it round again.
    t += F1.line({h.ss_denom != 0 ? 1 / h.ss_denom : 0.0, "Denominator of G"}) + "\n";
    t += F1.line({h.meta_scale, "MF scale factor for H-inverse"}) + "\n";
    t += std::string(" ") + (h.prelambda ? "T" : "F") + " + alpha J before lambda\n";
    t += F5.line({gg.ggphantoms, "fit genetic groups as phantom parents"}) + "\n";
    t += F5.line({gg.upg_a22, "omit G-1 in genetic groups part of H^{-1}"}) + "\n";
    // Negated because the label speaks of leaving the term out, while the flag says that it is
    // added.
    t += F5.line({!gg.addg2qhq, "omit G^{-1}-A22^{-1} in genetic groups part of H^{-1}"}) + "\n";
    t += F5.line({gg.upg_caps, "use \"encapsulated\" form of A22^{-1)-in H^{-1}"}) + "\n";
    // The text is complete before the file is touched, so the record is replaced in one go.
    replace_text_file(meta_file, t);
    return;
  }
  if (mode != 'R') return;
  std::error_code ec;
  // No record is not an error: the settings in memory stay as they are.
  if (!std::filesystem::exists(meta_file, ec)) return;
  std::ifstream in(meta_file);
  if (!in) {
    errl(1, ff("File ", dq(meta_file), " exists but cannot be opened"));
    write_errlines(1, 1, true);
  }
  // All lines are kept, so the helpers below can pick any of them by number and show the one that
  // fails.
  std::vector<std::string> lines;
  std::string line;
  int64_t lineno = 0;
  while (read_text_line(in, line, meta_file, lineno)) {
    ++lineno;
    lines.push_back(line);
  }
  // Ends the run. If the file is too short there is no text to show, so an empty line is quoted
  // rather than one past the end.
  auto bad = [&](int k) {
    errl(1, ff("File ", dq(meta_file), ": line", k, " cannot be read"));
    errl(2, ff("Line    : \"", k <= static_cast<int>(lines.size()) ? rtrim(lines[static_cast<size_t>(k - 1)]) : "", "\""));
    write_errlines(1, 2, true);
  };
  // Relies on bad() not returning; otherwise the index would go past the last line.
  auto at = [&](int k) -> const std::string& {
    if (k > static_cast<int>(lines.size())) bad(k);
    return lines[static_cast<size_t>(k - 1)];
  };
  auto real = [&](int k) {
    double v = 0;
    const std::string f = at(k).substr(0, 20);
    FreeReader r(f);
    if (r.next(v) != ReadStatus::ok) bad(k);
    return v;
  };
  // Two integers fill 32 columns, one fills 16; a null b asks for one.
  auto ints = [&](int k, int32_t& a, int32_t* b) {
    const std::string f = at(k).substr(0, b ? 32 : 16);
    FreeReader r(f);
    if (r.next(a) != ReadStatus::ok || (b && r.next(*b) != ReadStatus::ok)) bad(k);
  };
  auto text = [&](int k, size_t w) {
    const std::string& s = at(k);
    std::string v = s.size() > 3 ? s.substr(3, w) : std::string();
    v.resize(w, ' ');
    return rtrim(v);
  };
  // The reals were written with six significant digits, so a restored value can differ slightly
  // from the one used: 0.123456789 comes back as 0.123457. The settings are overwritten one by one
  // as the lines are read.
  h.halpha = real(2);
  h.hbeta = real(3);
  h.hlambda = real(4);
  h.hepsil = real(5);
  h.htau = real(6);
  h.homega = real(7);
  h.base_limit = real(8);
  h.how_center = text(9, 4);
  h.how_a22 = text(10, 7);
  h.how_grm = text(11, 7);
  h.apy_form = text(12, 7);
  h.apy_core = text(13, 5);
  h.how_houtput = text(14, 5);
  // The same order as in writing: markers used first, then markers per record.
  ints(15, mems.nsnp, &mems.msnp);
  ints(16, ss.nanim11, nullptr);
  ints(17, ss.nanim22, nullptr);
  ints(18, ss.nanim33, nullptr);
  ints(19, gg.nggroups, nullptr);
  ints(20, gg.kggzer0, nullptr);
  h.deth = real(21);
  const double x = real(22);
  // Back to the reciprocal that the program works with: 500 in the file gives 0.002. Zero stands
  // for not set and stays zero.
  h.ss_denom = x != 0 ? 1 / x : 0.0;
  h.meta_scale = real(23);
  // Puts the restored values into the log, so that the output shows which settings the run goes on
  // with.
  errl(1, ff("Options of the H-inverse restored from ", dq(meta_file), ":"));
  errl(2, ff(" alpha", h.halpha, " beta", h.hbeta, " lambda", h.hlambda, " epsilon", h.hepsil));
  errl(3, ff(" tau", h.htau, " omega", h.homega, " base limit", h.base_limit));
  errl(4, ff(" centering ", dq(h.how_center), " A22 ", dq(h.how_a22), " GRM ", dq(h.how_grm), " G-inverse ",
             dq(h.apy_form), " core ", dq(h.apy_core), " output ", dq(h.how_houtput)));
  errl(5, ff(" markers", mems.nsnp, mems.msnp, " non-genotyped", ss.nanim11, " genotyped", ss.nanim22, " core",
             ss.nanim33));
  errl(6, ff(" genetic groups", gg.nggroups, " omitted", gg.kggzer0, " log det H", h.deth));
  errl(7, ff(" denominator of G", x, " MF scale factor", h.meta_scale));
  write_errlines(-1, 7, false);
}

}  // namespace tvn
