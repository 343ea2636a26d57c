// The pseudo pedigree of penalised pooling: the family design of the POOL
// option PSEUPED, the code lines that say which source each random effect
// stands for, and the family covariance structures of the designs.
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/freeread.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/plpool.h"
#include "common/ppline.h"
#include "parfile/penalty.h"
#include "parfile/reader.h"

namespace tvn {

using pen::has_token;
using pen::line_msg;
using pen::stop_lines;
using pen::token;

namespace {

void next_token() { next_var(ppline.i1, ppline.i2); }

// Design code, the name kept in plpool.pseudoped and the family size of the
// inbuilt designs.
struct Inbuilt {
  const char* code;
  const char* name;
  int32_t nfam;
};
// The code is compared with three upper-cased letters of the option line, so a new entry needs a
// code of exactly three. The list of allowed designs in the error message of get_pseudoped is
// written out by hand and has to be extended with it.
constexpr Inbuilt inbuilt[] = {
    {"F7M", "family7", 7}, {"BON", "bondari", 8}, {"F11", "famil11", 11}, {"F17", "famil17", 17}};

// Number of families of a design: a count below 1 describes no family.
void check_families(int32_t n) {
  if (n < 1)
    stop_lines({ff("No. of pseudo families must be at least 1"), ff("  .... number found =", n)});
}

}  // namespace

// Allocates one half-stored family matrix per random effect, plus column 0, and starts each as an
// identity. nfam must be set before: a family of 7 gives 7 * 8 / 2 = 28 elements per column. The
// matrices are made once per run, and a second call stops.
void set_pseucov() {
  auto& p = plpool;
  p.nff = p.nfam * (p.nfam + 1) / 2;
  if (p.pseucov.allocated()) stop_tag("alloc pseucov");
  alloc_or_stop("alloc pseucov", [&] {
    p.pseucov.alloc_b(Bounds{1, p.nff}, Bounds{0, numbers.krand});
    p.pseucov.fill(0.0);
  });
  // Only the diagonal positions become 1, so members of a family are uncorrelated until
  // coefficients are stored.
  for (int32_t k = 0; k <= numbers.krand; ++k)
    for (int32_t i = 1; i <= p.nfam; ++i) p.pseucov(ihmii(i, p.nfam), k) = 1.0;
}

// Stops the run if a family matrix has a negative eigenvalue. Column 0 is left out, since no
// coefficients are read for it and it keeps the identity of set_pseucov.
void check_pseucov() {
  auto& p = plpool;
  const int32_t n = p.nfam;
  std::vector<double> eig(static_cast<size_t>(n)), v(static_cast<size_t>(n) * n);
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    double es = 0.0;
    int32_t ineg = 0;
    eigem(&p.pseucov(1, k), eig.data(), numbers.zero, numbers.eigzer, es, n, v.data(), n, ineg);
    bool bad = false;
    // The tolerance lets singular matrices pass, whose zero eigenvalues may come out slightly
    // negative by rounding.
    for (double e : eig) bad = bad || e < -numbers.eigzer;
    if (!bad) continue;
    screen() << ff(n) << '\n';
    for (double e : eig) screen() << ff(e) << '\n';
    stop_lines({ff("Invalid: Pseudo family covariance matrix ", k, "  \"", rtrim(model.krandom(k)), "\""),
                ff("  -> smallest eigenvalue =", eig.back())});
  }
}

void ParfileReader::get_pseudoped() {
  auto& p = plpool;
  if (numbers.krand == 0) stop_lines({ff("PSEUDOPED option invalid if no is RE fitted"), line_msg()});
  // one design per run: the structures of a first one would be overwritten
  if (p.pseuped_set) stop_lines({ff("POOL: only one pseudo pedigree line allowed"), line_msg()});
  // Factors that a design does not use stay 1, as ldam does for PHS. The value -1 in igen, icsq
  // and imat means that no random effect has been assigned to that source yet.
  p.lsire = p.ldam = p.lpro = 1;
  p.ires = 0;
  p.nfam = -1;
  p.igen = p.icsq = p.imat = -1;
  alloc_or_stop("alloc kqvec", [&] {
    p.kqvec.alloc_b(Bounds{0, numbers.krand});
    p.kqvec.fill(0);
  });

  next_token();
  const std::string code = pen::upper_n(token(), 3);
  std::string note1, note2;

  if (code == "PHS" || code == "HFS") {
    const bool phs = code == "PHS";
    p.pseudoped = phs ? "pathalf" : "fullsib";
    // Looks ahead on copies, so that ppline stays on the design code and pen::after_token() still
    // returns the numbers behind it.
    int32_t f = ppline.i1, l = ppline.i2;
    next_var(f, l);
    if (l <= 90) {
      const std::string text = pen::after_token();
      FreeReader r(text);
      int32_t s = 0, d = 0, g = 0;
      // Once anything follows the code, the full set is required: "PHS 20 5" is 20 sires with 5
      // progeny each, and "HFS 20 3 5" puts the dams in between. The defaults below apply only if
      // the line ends after the code.
      const bool ok = phs ? (r.next(s) == ReadStatus::ok && r.next(g) == ReadStatus::ok)
                          : (r.next(s) == ReadStatus::ok && r.next(d) == ReadStatus::ok &&
                             r.next(g) == ReadStatus::ok);
      if (!ok)
        stop_lines({ff(phs ? "Error reading no. of pseudo sires & progeny"
                           : "Error reading no. of pseudo sires, dams & progeny"),
                    line_msg()});
      if (s < 2) stop_lines({ff("No. of pseudo sires must be at least 2"), ff("  .... number found =", s)});
      if (!phs && d < 2)
        stop_lines({ff("No. of pseudo dams must be at least 2"), ff("  .... number found =", d)});
      if (g < 2) stop_lines({ff("No. of pseudo progeny must be at least 2"), ff("  .... number found =", g)});
      p.lsire = s;
      p.lpro = g;
      if (!phs) p.ldam = d;
    } else {
      p.lsire = 10;
      p.lpro = 4;
      if (!phs) p.ldam = 5;
    }
    if (phs) {
      note1 = ff("POOL: Use paternal half-sib families as pseudo pedigree");
      note2 = ff(" ... no. of sires / no.of progeny per sire:", p.lsire, p.lpro);
    } else {
      note1 = ff("POOL: Use hierarchical full-sib families as pseudo pedigree");
      note2 = ff(" ... no. sires / no. dams/ no. progeny:", p.lsire, p.ldam, p.lpro);
    }
    // Without MINPAR the structure codes of the effects are already known from the model, and no
    // code lines are expected after a PHS or HFS line.
    if (options.minpar) pool_covcodes();
  } else if (code == "USR") {
    p.pseudoped = "userdef";
    {
      const std::string text = pen::after_token();
      FreeReader r(text);
      int32_t nf = 0, ns = 0;
      // The family size comes first and the number of families second: "USR 8 50" means 50
      // families of 8, and "USR 8" a single family of 8.
      if (r.next(nf) == ReadStatus::ok && r.next(ns) == ReadStatus::ok) {
        p.nfam = nf;
        p.lsire = ns;
      } else if (free_int(pen::after_token(), nf) == NumStatus::ok) {
        p.nfam = nf;
        p.lsire = 1;
      } else {
        stop_lines({ff("Error reading pseudo family size")});
      }
    }
    if (p.nfam < 2) stop_lines({ff("Error pseudo family size too small")});
    // half-stored positions and the eigen-decomposition need orders to 65535
    if (p.nfam > 65535) stop_lines({ff("Error pseudo family size too large"), ff("  .... number found =", p.nfam)});
    check_families(p.lsire);
    set_pseucov();
    for (int32_t k = 1; k <= numbers.krand; ++k) {
      conti_line();
      // The test is for a digit in column 1, so the first coefficient of a matrix has to begin
      // there; a line that starts with any other character counts as the label and is passed over.
      if (!is_digit(ppline.col(1))) conti_line();  // the first line may carry a label
      // The coefficients go into the column in the order in which they are read, so the list must
      // follow the half-stored order. A family of 3 needs 6 of them, which may run over several
      // lines.
      for (int32_t c = 1; c <= p.nff; ++c) {
        if (c > 1) pen::list_next();
        double x = 0.0;
        if (free_real(token(), x) != NumStatus::ok)
          stop_lines({ff("Error reading coefficients for pseudo family structure"),
                      ff("  Random effect no.        =", k), ff("  Coefficient no.          =", c),
                      ff("  Number of coeff.s needed =", p.nff)});
        p.pseucov(c, k) = x;
      }
      p.kqvec(k) = k;
    }
    // The code lines stand after the last matrix in the file, so this call cannot move ahead of
    // the loop.
    pool_covcodes();
    check_pseucov();
    note1 = ff("POOL: Use user-supplied family structure as pseudo pedigree");
    note2 = ff(" ... no. families / family size:", p.lsire, p.nfam);
  } else {
    const Inbuilt* d = nullptr;
    for (const auto& b : inbuilt)
      if (code == b.code) d = &b;
    if (!d)
      stop_lines({ff("Invalid option for pseudo pedigree structure: ", code), line_msg(),
                  ff("  ... allowed are: PHS, HFS, USR, BON, F7M, F11, F17")});
    options.pool_bond = true;
    p.pseudoped = d->name;
    p.nfam = d->nfam;
    int32_t ns = 0;
    // A missing or unreadable number means one family, while a number that is read as 0 is kept
    // and then stopped by check_families.
    p.lsire = free_int(pen::after_token(), ns) == NumStatus::ok ? ns : 1;
    check_families(p.lsire);
    set_pseucov();
    pool_covcodes();
    p.pseuped_inbuilt = true;
    note1 = ff("POOL: \"inbuilt\" family structure as pseudo pedigree ", code);
    note2 = ff(" ... no. families / family size:", p.lsire, p.nfam);
  }

  errl(1, note1);
  errl(2, note2);
  write_errlines(1, 2, false);
  p.pseuped_set = true;
}

// Reads one line per random effect, made of a code and the name of the effect. The lines may come
// in any order, as the name and not the position decides which effect is meant. The result is the
// structure code in model.kovrnd and the number of the effect in igen, icsq or imat.
void ParfileReader::pool_covcodes() {
  auto& p = plpool;
  const int32_t kr = numbers.krand;
  // Codes already present are carried over into the larger array. "XXX" marks the elements that
  // have none yet.
  if (!model.kovrnd.allocated() || model.kovrnd.ubound() < kr) {
    Vec<std::string> old = model.kovrnd;
    alloc_or_stop("alloc kovrnd", [&] {
      model.kovrnd.alloc(kr);
      model.kovrnd.fill("XXX");
    });
    for (int64_t k = 1; k <= old.ubound() && old.allocated(); ++k) model.kovrnd(k) = old(k);
  }
  for (int32_t n = 1; n <= kr; ++n) {
    conti_line();
    std::string what = token();
    capitalise(what, static_cast<int>(what.size()));
    next_token();
    if (!has_token()) stop_lines({ff("POOL: Failed to read DIRADD/MATADD/MATPE - line too short")});
    // Only the code word was upper-cased; the name is looked up as it was written.
    const std::string name = token();
    if (name.size() > 20) stop_lines({ff("POOL: Failed to read name for DIRADD/MATADD/MATPE ", name)});
    const int32_t k = pen::find_matrix(name, 1);
    if (k < 1) {
      errl(1, ff("POOL: no random effect of this name: ", "\"", name, "\""));
      errl(2, line_msg());
      errl(3, ff("  ... random effects:"));
      int last = 3;
      for (const auto& l : pen::matrix_names(1))
        if (last < 120) errl(++last, l);
      write_errlines(1, last, true);
    }
    // The design limits the sources: PHS takes DIRADD only, HFS also MATPE, and the user-supplied
    // and inbuilt designs take MATADD as well. A code that the design excludes falls through to
    // the error, which prints the list that applies.
    const bool phs = p.pseudoped == "pathalf", hfs = p.pseudoped == "fullsib";
    if (what.compare(0, 6, "DIRADD") == 0) {
      p.igen = k;
      model.kovrnd(k) = "NRM";
    } else if (what.compare(0, 5, "MATPE") == 0 && !phs) {
      p.icsq = k;
      model.kovrnd(k) = "IDE";
    } else if (what.compare(0, 6, "MATADD") == 0 && !phs && !hfs) {
      p.imat = k;
      model.kovrnd(k) = "NRM";
    } else {
      errl(1, ff("Invalid option: defining pseudo family structure"));
      errl(2, ff(phs   ? "  -> expect: DIRADD"
                 : hfs ? "  -> expect: DIRADD or MATPE "
                       : "  -> expect: DIRADD, MATADD or MATPE"));
      errl(3, line_msg());
      int last = 3;
      if (options.minpar) errl(++last, ff("for \"MINPAR\" codes are needed even for PHS & HFS !"));
      write_errlines(1, last, true);
    }
  }
  if (options.details) {
    std::string s = ff("pool_covcodes ");
    for (int32_t k = 1; k <= kr; ++k) s += " " + model.kovrnd(k);
    screen() << s << '\n';
  }
}

}  // namespace tvn
