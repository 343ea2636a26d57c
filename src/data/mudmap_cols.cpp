// Data columns that are not model terms: the time of each record (residual
// option "TSELECT"), the social group, and the weights of a weighted
// analysis with the covariance matrices the weights refer to.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "common/datafile.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "data/mudmap.h"
#include "parfile/parfile.h"

namespace tvn::m2m {

namespace {

// Sized by nq even when one model serves all traits and only trait 1 is looked up, because the
// callers then copy column 1 into elements 2..nq.
void alloc_traits(Vec<int32_t>& v, const char* tag) {
  alloc_or_stop(tag, [&] {
    v.alloc(state.nq);
  });
}

// The column named `name` for the mapped traits, copied to the others with
// one model for all traits.
void column_of(const std::string& name, Vec<int32_t>& col) {
  // Needed only as an output argument: the lookup is confined to list t, so the list number
  // returned is always t and is dropped.
  int32_t list = 0;
  for (int t = 1; t <= state.nqq; ++t) datposition(ladj(name), t, t, col(t), list);
  if (options.equal_model)
    for (int t = 2; t <= state.nq; ++t) col(t) = col(1);
}

// A screen line: the label and the columns of all traits.
void show_columns(const char* label, const Vec<int32_t>& col) {
  std::string l = ff(label);
  for (int t = 1; t <= state.nq; ++t) l += ff_item(col(t));
  screen() << l << '\n';
}

// Trailing blanks do not count, so padded and unpadded names match; case and leading blanks do.
bool same(std::string_view a, std::string_view b) { return rtrim(a) == rtrim(b); }

}  // namespace

void record_time() {
  alloc_traits(mudmap.peq_dcolno, "peq_dcolno");
  // Start of the running maximum below; a bound under 1 stops the run, so this ends at 1 or more.
  levels.tv_maxlev = 0;
  const std::string name = ladj(residualvars.repeat_time);
  int32_t list = 0;
  for (int t = 1; t <= state.nqq; ++t) {
    datposition(name, t, t, mudmap.peq_dcolno(t), list);
    const int32_t b = datafile.mlevels(mudmap.peq_dcolno(t), t);
    if (b < 1) {
      errl(2, ff("No max. no. of levels specified for ", quoted(name), "?"));
      model_error(1);
    }
    // One bound serves all traits, the largest declared: bounds of 10 and 14 give 14. Unlike the
    // fixed-effect bound it is not scaled up.
    levels.tv_maxlev = std::max(levels.tv_maxlev, b);
  }
  if (options.equal_model)
    for (int t = 2; t <= state.nq; ++t) mudmap.peq_dcolno(t) = mudmap.peq_dcolno(1);
  std::string l = ff("peqcolumn");
  for (int t = 1; t <= state.nq; ++t) l += ff_item(mudmap.peq_dcolno(t));
  screen() << l << ff_item(levels.tv_maxlev) << '\n';
}

void social_group() {
  alloc_traits(mudmap.sg_dcolno, "all sg_dcol");
  column_of(socialeffects.social_group, mudmap.sg_dcolno);
  if (options.details) show_columns("sgcolumn", mudmap.sg_dcolno);
}

// Any other weigh_type passes both branches below and gets only its weight columns. The matrix
// names in model.krandom must be set before this step.
void weight_columns() {
  auto& w = weightedanal;
  alloc_traits(w.wt_dcolno, "all wt_dcol");
  column_of(w.weightname, w.wt_dcolno);
  show_columns("wtcolumn", w.wt_dcolno);
  const int32_t krand = numbers.krand, nq = state.nq;

  if (w.weigh_type == "macewt") {
    // -1 means not found, since 0 is a valid match here; the loop condition ends the search at the
    // first match.
    w.imace = -1;
    for (int k = 0; k <= krand && w.imace < 0; ++k)
      if (same(w.macevar, model.krandom(k))) {
        w.imace = k;
        screen() << ff("mace - variance due to RE no.", k, " ", model.krandom(k)) << '\n';
      }
    if (w.imace < 0) {
      errl(2, ff("could not find random effect for MACE weights ", pad20(w.macevar)));
      model_error(1);
    }
  } else if (w.weigh_type == "sirdam") {
    // The offsets stay 0 for an effect that has its own matrix or is the first of a joined pair
    // A+B; they become nq when it is the second.
    w.iisir_add = w.iidam_add = 0;
    w.iwtsir = w.iwtdam = -1;
    alloc_traits(w.wt_dcolno2, "all wt_dcol");
    column_of(w.weightname2, w.wt_dcolno2);
    show_columns("wtcolumn2", w.wt_dcolno2);
    // No early exit: if several matrices match, the last one sets the number.
    for (int k = 0; k <= krand; ++k) {
      const std::string& name = model.krandom(k);
      const int p = options.sigam ? findsym(name, 20, '+') : 0;
      if (same(w.sirevar, name)) {
        w.iwtsir = k;
        screen() << ff("SD-Model - sire variance due to RE no.", k, " ", name) << '\n';
      } else if (same(w.damvar, name)) {
        w.iwtdam = k;
        screen() << ff("SD-Model - dam variance due to RE no. ", k, " ", name) << '\n';
      } else if (p >= 1) {
        // For "SIRE+DAM" p is 5: a is characters 1 to 4, "SIRE", and b is characters 6 to 20,
        // "DAM" and blanks, which same() ignores.
        const std::string a = mid(pad20(name), 1, p - 1), b = mid(pad20(name), p + 1, 20);
        if (same(w.sirevar, a)) {
          w.iwtsir = k;
          screen() << ff("SD-Model - sire variance  RE no.", k, " ", a, k) << '\n';
        } else if (same(w.damvar, a)) {
          w.iwtdam = k;
          screen() << ff("SD-Model - dam variance RE no. ", k, " ", a, k) << '\n';
        }
        // Tested apart from the first name, so one matrix can supply both: with "SIRE+DAM" as
        // matrix 2 and nq = 3, iwtsir and iwtdam are both 2, iisir_add is 0 and iidam_add is 3.
        if (same(w.sirevar, b)) {
          w.iwtsir = k;
          w.iisir_add = nq;
          screen() << ff("SD-Model - sire variance  RE no.", k, " ", b, k, nq) << '\n';
        } else if (same(w.damvar, b)) {
          w.iwtdam = k;
          w.iidam_add = nq;
          screen() << ff("SD-Model - dam variance RE no. ", k, " ", b, k, nq) << '\n';
        }
      }
    }
    // Both effects are required, and a match at k = 0 is refused like no match, whereas "macewt"
    // accepts it.
    if (w.iwtsir < 1 || w.iwtdam < 1) {
      errl(2, ff("could not find random effect for weight(s) ", pad20(w.sirevar), " ",
                 pad20(w.damvar)));
      model_error(1);
    }
  }
}

}  // namespace tvn::m2m
