// Level matching of a general inverse: the codes file gives the ID code of
// every running number, and in some runs the animal type and the genetic-
// group proportions (read, or computed from parents and their groups).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"
#include "pedigree/pedigree.h"

namespace tvn {

namespace gin {

namespace {

// Says which columns follow the running number and ID code on a line. The form is fixed once for
// the whole file, so all lines must have the same layout.
enum class Form { plain, types, real_props, scaled_props, parents, phantoms };

// Proportions of level i from its parents and their groups (column i of
// geneticgroups.gprops_all).
void q_row(int32_t i, int32_t s, int32_t d, int32_t gs, int32_t gd) {
  Mat<double>& q = geneticgroups.gprops_all;
  const int32_t m = geneticgroups.nggroups;
  const std::string l2 = ff("Sire, dam =", s, d, "  UPG = ", gs, gd);
  auto fail = [&](const std::string& l1, const std::string& l3) {
    errl(1, l1);
    errl(2, l2);
    errl(3, l3);
    write_errlines(1, 3, true);
  };
  const std::string sortmsg = ff("Please sort pedigree in ascending order of animal ID");
  // The value -99 in the first group marks a column not computed yet. Using such a parent would
  // spread -99 into its progeny, hence the rule that parents come before their offspring.
  if (s >= 1 && q(1, s) == -99)
    fail(ff("Build Q_matrix: sire of animal", i, " not processed"), sortmsg);
  if (s < 1 && d >= 1 && q(1, d) == -99)
    fail(ff("Build Q_matrix: dam of animal", i, " not processed"), sortmsg);
  for (int32_t g = 1; g <= m; ++g) q(g, i) = 0;
  // Both parents are known here: the proportions are the mean of theirs. With (1, 0) for the sire
  // and (0.5, 0.5) for the dam the animal gets (0.75, 0.25).
  if (gs <= 0 && gd <= 0) {
    if (s < 1 || d < 1)
      fail(ff("Build Q_matrix: Error for animal", i, " unknown parent without group"),
           ff("A parent must be known or belong to a genetic group"));
    for (int32_t g = 1; g <= m; ++g) q(g, i) = 0.5 * (q(g, s) + q(g, d));
  } else if (gs == 0 && gd >= 1) {
    if (s < 1)
      fail(ff("Build Q_matrix: Error for animal", i, " unknown parent without group"),
           ff("A parent must be known or belong to a genetic group"));
    for (int32_t g = 1; g <= m; ++g) q(g, i) = 0.5 * q(g, s);
    // The unknown dam gives her half wholly to her group. It has to be added, because the sire may
    // already have contributed to the same group: a sire with (0.25, 0.75) and dam group 2 gives
    // (0.125, 0.875).
    q(gd, i) += 0.5;
  } else if (gs >= 1 && gd == 0) {
    if (d < 1)
      fail(ff("Build Q_matrix: Error for animal", i, " unknown parent without group"),
           ff("A parent must be known or belong to a genetic group"));
    for (int32_t g = 1; g <= m; ++g) q(g, i) = 0.5 * q(g, d);
    q(gs, i) += 0.5;
  } else if (gs >= 1 && gd == gs) {
    // Two unknown parents of one group need a case of their own: the assignments in the next
    // branch would write 0.5 twice to the same element and leave a sum of 0.5.
    q(gs, i) = 1;
  } else if (gs >= 1 && gd >= 1) {
    q(gs, i) = 0.5;
    q(gd, i) = 0.5;
  }
  double sum = 0;
  for (int32_t g = 1; g <= m; ++g) sum += q(g, i);
  // A sum above 1 is reported and the run goes on, whereas a sum of practically nothing ends in an
  // error. The margin of 1e-8 allows for rounding over many generations.
  if (sum - 1 > 1e-8) {
    errl(1, ff("Build Q_matrix: Error for animal", i, " row sum = ", sum));
    errl(2, l2);
    errl(3, ff("This should not happen!"));
    write_errlines(1, 3, false);
  } else if (sum < 1e-8) {
    fail(ff("Build Q_matrix: Error for animal", i, " row sum = ", sum),
         ff("This happens if the pedigree is not sorted by animal"));
  }
}

[[noreturn]] void codes_read_error(const std::string& file, int64_t line, const std::string& text) {
  errl(1, ff("***** ERROR : Reading file ", dq(file)));
  errl(2, ff("      line", line, ": ", text.substr(0, 80)));
  errl(3, ff("      -> running number, ID code and the further columns of this run expected"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};
}

}  // namespace

// Here n is the order of the matrix, that is its highest row or column number. On return
// rn_nlev(ieff) is n and rn_codes(1..n, ieff) holds an ID for every level, taken from the codes
// file, from a pedigree of the same size or from the running numbers. Types and group proportions
// are filled on the way when the run needs them.
void gin_levels(int32_t ieff, int32_t n) {
  geneticgroups_t& gg = geneticgroups;
  levels_t& lv = levels;
  const std::string name = effect_name(ieff);

  // 1. levels found in the data against the order of the matrix
  if (!lv.rn_nlev.allocated() || lv.rn_nlev.ubound() < ieff) {
    // The old counts are moved out and copied back, since the array is shared by all random
    // effects.
    Vec<int32_t> keep = std::move(lv.rn_nlev);
    lv.rn_nlev.alloc(std::max<int32_t>(numbers.krand, ieff));
    for (int64_t k = 1; keep.allocated() && k <= keep.ubound(); ++k) lv.rn_nlev(k) = keep(k);
  }
  const int32_t ndata = lv.rn_nlev(ieff);
  // Fewer levels in the data than in the matrix is allowed, as relatives without records are
  // common: 120 levels in the data and order 150 give a message, and the effect ends up with 150
  // levels. It becomes an error only when n is above the allowed maximum rn_maxlev.
  if (ndata < n) {
    errl(1, ff("***** Found more levels of RE in GIN^{-1} than in data"));
    errl(2, ff("      No. of levels found in data", ndata));
    errl(3, ff("      Max. row/column no. in GIN^{-1}", n));
    if (n > lv.rn_maxlev) {
      errl(4, ff("***** Max. no. of random effects levels is too small"));
      errl(5, ff("      Allowed =", lv.rn_maxlev, "  Need =", n));
      errl(6, ff("      Edit parameter file accordingly & try again !"));
      write_errlines(1, 6, true);
    }
    write_errlines(1, 3, false);
  } else if (ndata > n) {
    // The opposite case cannot be carried on: some levels in the data would have no row in the
    // matrix.
    errl(1, ff("***** Found more levels of RE in data than in GIN^{-1}"));
    errl(2, ff("      random effect", ieff, "  ", dq(name)));
    errl(3, ff("      No. of levels found in data", ndata));
    errl(4, ff("      Max. row/column no. in GIN^{-1}", n));
    errl(5, ff("      -> the general inverse does not belong to these data"));
    write_errlines(1, 5, true);
  }
  if (!lv.rn_codes.allocated() || lv.rn_codes.extent(1) < n || lv.rn_codes.extent(2) < ieff) {
    // The new array has at least rn_maxlev rows, so that it need not grow again for every larger
    // effect; codes of the other effects are copied over.
    const int32_t rows = std::max(lv.rn_maxlev, n);
    Mat<int32_t> keep = std::move(lv.rn_codes);
    lv.rn_codes.alloc(rows, std::max<int32_t>(numbers.krand, ieff));
    for (int64_t k = 1; k <= keep.extent(2) && k <= lv.rn_codes.extent(2); ++k)
      for (int64_t i = 1; i <= keep.extent(1) && i <= rows; ++i) lv.rn_codes(i, k) = keep(i, k);
  }

  // the columns of a codes line
  if (options.s1step || options.s2step || options.s1step_gwas ||
      (gg.ggphantoms && ieff == gg.gkrand) || gg.ggscale == -9)
    geninverse.codes_types = true;
  // This function turns codes_types on but never off, so a type column asked for by one effect is
  // expected for the effects after it too.
  const bool types = geninverse.codes_types;
  // Proportions belong in the codes file only when they come neither from the pedigree (ggrpeds)
  // nor from phantom groups.
  const bool props = gg.gengroups && !gg.ggrpeds && !gg.ggphantoms;
  // Counts the columns after the ID. Three groups with a positive scale factor give 3, and the
  // type column makes it 4. For the parents form the count falls short of the five columns read,
  // but that form reads them by name and does not use nx.
  int32_t nx = props ? (gg.ggscale == -9 ? 2 : gg.nggroups) : 0;
  if (types || (gg.gengroups && !gg.ggrpeds)) ++nx;
  // The order of the tests matters: without groups, or with phantom groups, the scale factor must
  // not decide. A factor of exactly 1 means real proportions, other positive factors mean whole
  // numbers to be divided by it.
  Form form;
  if (nx == 0) form = Form::plain;
  else if (gg.nggroups == 0) form = Form::types;
  else if (gg.ggphantoms) form = Form::phantoms;
  else if (gg.ggscale == 1) form = Form::real_props;
  else if (gg.ggscale > 0 && props) form = Form::scaled_props;
  else if (gg.ggscale == -9) form = Form::parents;
  else {
    errl(1, ff("Genetic groups: invalid scale factor for group proportions =", gg.ggscale));
    errl(2, ff(" ... proportions in ", dq(name + ".codes"),
               " need a positive factor, or 0 to compute them from the parents"));
    write_errlines(1, 2, true);
    return;
  }
  // In this case the array is not allocated below, yet the reading loop writes into it, so it must
  // already cover all groups and all n levels.
  if (form == Form::real_props && !props &&
      (!gg.gprops_all.allocated() || gg.gprops_all.extent(1) < gg.nggroups ||
       gg.gprops_all.extent(2) < n)) {
    errl(1, ff("Genetic groups: proportions of", n, " levels expected from the pedigree"));
    errl(2, ff(" ... but they have not been set up for random effect ", dq(name)));
    write_errlines(1, 2, true);
  }

  // 2. - 4. arrays
  if (props) {
    // The array serves one effect; if it is there already, the run goes to stop_tag instead of
    // writing over it.
    if (gg.gprops_all.allocated()) stop_tag("gprops_all");
    try {
      gg.gprops_all.alloc(gg.nggroups, n);
    } catch (const std::bad_alloc& e) {
      alloc_failure("gprops_all", alloc_bytes(e));
    }
    // Marks every level as not processed, which is what q_row looks for in the columns of the
    // parents.
    if (gg.ggscale == -9) gg.gprops_all.fill(-99);
  }
  if (types) {
    try {
      if (!singlestep.itvec.allocated() || singlestep.itvec.size() < n) {
        singlestep.itvec.clear();
        singlestep.itvec.alloc(n);
      }
    } catch (const std::bad_alloc& e) {
      alloc_failure("all itvec", alloc_bytes(e));
    }
    // Type 1 is the default for every entry, also for those beyond n, so the count of type 9
    // levels further down is not upset by old values.
    singlestep.itvec.fill(1);
  }

  // 5. the codes file
  const std::string file = name + ".codes";
  filenames.fname = file;
  if (options.verbose) screen() << ff("***** Looking for file with codes ", dq(file)) << '\n';
  if (std::filesystem::exists(file)) {
    require_regular_input(file, "Codes file");
    std::ifstream in(file);
    if (!in) codes_read_error(file, 0, "(cannot be opened)");
    lv.rn_nlev(ieff) = n;
    // One entry more than n, so that running numbers can be used directly as index.
    std::vector<char> seen(static_cast<size_t>(n) + 1, 0);
    int32_t prev = -99;
    int64_t count = 0, lineno = 0, pgcount = 0;
    std::string line;
    // Long enough for the scaled form as well, where nx is the number of groups plus one.
    std::vector<int32_t> ix(std::max(nx, 1));
    std::vector<double> rx(std::max(gg.nggroups, 1));
    while (read_text_line(in, line, file, lineno)) {
      ++lineno;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      FreeReader r(line);
      int32_t run = 0, id = 0, type = 1;
      if (r.next(run) != ReadStatus::ok || r.next(id) != ReadStatus::ok)
        codes_read_error(file, lineno, line);
      int32_t gs = 0, gd = 0, s = 0, d = 0;
      switch (form) {
        case Form::plain:
          break;
        case Form::types:
        case Form::phantoms:
          for (int32_t k = 0; k < nx; ++k)
            if (r.next(ix[k]) != ReadStatus::ok) codes_read_error(file, lineno, line);
          // These forms are reached only with nx of at least 1, so the first extra column exists
          // and is the type.
          type = ix[0];
          break;
        case Form::real_props:
          if (r.next(type) != ReadStatus::ok) codes_read_error(file, lineno, line);
          for (int32_t g = 0; g < gg.nggroups; ++g)
            if (r.next(rx[g]) != ReadStatus::ok) codes_read_error(file, lineno, line);
          break;
        case Form::scaled_props:
          if (r.next(type) != ReadStatus::ok) codes_read_error(file, lineno, line);
          for (int32_t g = 0; g < gg.nggroups; ++g)
            if (r.next(ix[g]) != ReadStatus::ok) codes_read_error(file, lineno, line);
          break;
        case Form::parents:
          // On the line the two groups stand before sire and dam, while q_row and check_upgcodes
          // take sire and dam first.
          if (r.next(type) != ReadStatus::ok || r.next(gs) != ReadStatus::ok ||
              r.next(gd) != ReadStatus::ok || r.next(s) != ReadStatus::ok ||
              r.next(d) != ReadStatus::ok)
            codes_read_error(file, lineno, line);
          break;
      }
      // a. b. running numbers 1..n, each once
      if (run > n) {
        errl(1, ff("Discrepancy: *.codes and *.gin file"));
        errl(2, ff("Max. no. of levels found in *.gin file =", n));
        errl(3, ff("Encountered higher no. in *.codes file =", run));
        errl(4, ff("    file ", dq(file), ", line", lineno));
        write_errlines(1, 4, true);
      }
      // For run < 1 the condition is settled before the index is used. Together with the count
      // against n after the loop it proves that each level from 1 to n got a code.
      if (run < 1 || seen[run]) {
        errl(1, ff("Error ", dq(file), ": each running number 1 to", n, " must be given once"));
        errl(2, ff(run < 1 ? "Invalid running number (col.1)         ="
                           : "Running number given again (col.1)     =",
                   run));
        errl(3, ff("    line", lineno));
        write_errlines(1, 3, true);
      }
      seen[run] = 1;
      ++count;
      if (form == Form::real_props)
        for (int32_t g = 1; g <= gg.nggroups; ++g) gg.gprops_all(g, run) = rx[g - 1];
      if (form == Form::scaled_props)
        for (int32_t g = 1; g <= gg.nggroups; ++g) gg.gprops_all(g, run) = ix[g - 1] / gg.ggscale;
      if (form == Form::parents) {
        ++pgcount;
        // The first nmfou lines are left out of the computation, and so is the whole file once
        // upgdone is set by an earlier reading.
        if (pgcount > pedigreelist.nmfou && !gg.upgdone) {
          tvn::check_upgcodes(run, s, d, gs, gd);
          if (run > pedigreelist.nmfou) {
            // Sire and dam are used as column numbers of the proportions, so they must lie between
            // 0 (unknown) and n before q_row is called.
            if (s > n || d > n || s < 0 || d < 0) {
              errl(1, ff("Error ", dq(file), ": parent outside running numbers 1 to", n));
              errl(2, ff("Running number, sire, dam              =", run, s, d));
              write_errlines(1, 2, true);
            }
            q_row(run, s, d, gs, gd);
          }
        }
      }
      // c. IDs strictly ascending
      if (id <= prev) {
        errl(1, ff("Error ", dq(file), ": IDs should be in ascending order"));
        errl(2, ff("Running number (col.1)                 =", run));
        errl(3, ff("ID code (col.2)                        =", id));
        errl(4, ff("Previous ID                            =", prev));
        write_errlines(1, 4, true);
      }
      prev = id;
      // d. groups with a positive proportion
      if (gg.nggroups > 0 && !gg.ggphantoms && gg.gprops_all.allocated() &&
          gg.gprops_all.extent(2) >= run) {
        // Counts the groups this level draws on, so (0.5, 0, 0.5) gives 2; maxngg1 keeps the
        // largest count. Columns still at -99 add nothing.
        int32_t m = 0;
        for (int32_t g = 1; g <= gg.nggroups; ++g) m += gg.gprops_all(g, run) > 0 ? 1 : 0;
        gg.maxngg1 = std::max(gg.maxngg1, m);
      }
      if (types) singlestep.itvec(run) = type;
      lv.rn_codes(run, ieff) = id;
    }
    // The reading loop also ends on a read failure, which would otherwise look like a file that is
    // too short.
    if (in.bad()) codes_read_error(file, lineno + 1, "(read failure)");
    // 8. end of the file
    if (gg.nggroups > 0 && gg.ggscale == -9 && !gg.ggphantoms && !gg.upgdone) gg.upgdone = true;
    screen() << f2a("Have read", count, " codes from file " + dq(file)) << '\n';
    if (count != n) {
      errl(1, f2a("GIN: Have read", count, " codes from file " + dq(file)));
      errl(2, f0("***** Error : No. of levels/codes disagree ", ""));
      errl(3, f2("      No. of codes read", count));
      errl(4, f2("      No. expected     ", n));
      write_errlines(1, 4, true);
    }
    if (gg.ggphantoms && ieff == gg.gkrand) {
      // The type array is sure to exist here, because this same condition switched codes_types on
      // above.
      int32_t k9 = 0;
      for (int64_t i = 1; i <= singlestep.itvec.ubound(); ++i) k9 += singlestep.itvec(i) == 9;
      singlestep.nan_type(9) = k9;
      screen() << f2("No. of \"phantom groups\"", k9) << '\n';
      // the groups are the levels of type 9, as many as the GENGROUPS line
      // gives: the equations take the last k9 levels as the groups
      if (k9 != gg.nggroups) {
        errl(1, ff("Phantom genetic groups of random effect ", dq(name), ": the GENGROUPS line gives", gg.nggroups,
                   " groups"));
        errl(2, ff(" ... file ", dq(file), " marks", k9, " levels as groups (type 9)"));
        write_errlines(1, 2, true);
      }
      // With n = 1000 and k9 = 4 this looks at levels 997 to 1000. As exactly k9 levels have type
      // 9, finding them all at the end shows that none stands earlier.
      for (int32_t i = n - k9 + 1; i <= n; ++i)
        if (singlestep.itvec(i) != 9) {
          errl(1, ff("Phantom genetic groups of random effect ", dq(name), ": the groups must be its last", k9,
                     " levels"));
          errl(2, ff(" ... file ", dq(file), " gives level", i, " type", singlestep.itvec(i)));
          write_errlines(1, 2, true);
        }
    }
  } else {
    // 9. no codes file
    if (options.s1step || options.s2step) {
      errl(1, ff("\"Single step\" option selected - \"*.codes\" file not found"));
      write_errlines(1, 1, true);
    }
    if (gg.gengroups && !gg.ggrpeds) {
      errl(1, ff("Genetic groups expected from", "\"", " *.codes", "\"", " - file not found"));
      write_errlines(1, 1, true);
    }
    screen() << ff("***** No file with additional codes ! ", dq(file)) << '\n';
    if (gg.ggphantoms && ieff == gg.gkrand) stop_tag("ggphantoms");
    // Looks for the first pedigree-based ("NRM") effect with exactly n animals. Equal size is the
    // only evidence used, which is why the message below warns that the codes are an assumption.
    int32_t match = 0;
    for (int32_t k = 1; k <= numbers.krand && match == 0; ++k)
      if (rtrim(model.kovrnd(k)) == "NRM" && pedigreelist.iranno.allocated() &&
          pedigreelist.iranno(k) >= 1 && pedigreelist.nannew(pedigreelist.iranno(k)) == n)
        match = k;
    if (match > 0) {
      screen() << ff("      No. of levels match those for ", dq(effect_name(match))) << '\n'
               << ff("      Assuming codes are the same as well ") << '\n'
               << ff("      -- If this is not true, program will crash later !") << '\n';
      // iranno leads from the effect to its pedigree, whose ID codes are then copied level by
      // level.
      const int32_t p = pedigreelist.iranno(match);
      for (int32_t i = 1; i <= n; ++i) lv.rn_codes(i, ieff) = pedigreelist.idwec(i, p);
    } else {
      screen() << ff("      Assume \"running order\" of 1 to", n) << '\n'
               << ff("      -- If this is not true, program will crash later !") << '\n';
      // With no pedigree of that size each level gets its own running number as ID.
      for (int32_t i = 1; i <= n; ++i) lv.rn_codes(i, ieff) = i;
    }
  }
  // 10.
  lv.rn_nlev(ieff) = n;
  screen() << fformat("(1x,3a,t52,'=',i13,10a)",
                      {"Max. number of levels for ", dq(name), " set to", n})
           << '\n';
  if (options.details) screen() << ff("nggroups, maxngg1", gg.nggroups, gg.maxngg1) << '\n';
}

}  // namespace gin

}  // namespace tvn
