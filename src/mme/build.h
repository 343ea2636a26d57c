// The builds of the mixed model matrix, called by the likelihood at every
// new parameter vector: the whole matrix, right-hand side and y'R^-1y into
// the compressed factor storage (build_mmm) or the dense storage
// (build_dense), from one pass over the subjects of the recoded data and the
// relationship part. Part of the interface of mme (mme/mme.h).
//
// Status: redo when a coefficient falls outside the pattern (re-order and
// build again), invalid when a subject's residual matrix is not positive
// definite at these parameters; both leave the matrix incomplete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/factor.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/logical.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/tvn_array.h"
#include "mme/blocks.h"
#include "mme/kernels.h"

namespace tvn {

// ================================================= the builds
// The whole matrix into the compressed factor storage sp (pattern set by the
// symbolic factorisation, equations in its order), the right-hand side as
// row nsrow and y'R^-1y in sp.dia(nsrow). redo: a coefficient fell outside
// the pattern (the matrix is incomplete; re-order and build again).
// invalid: the residual covariance matrix of a subject is not positive
// definite at these parameters (the matrix is incomplete; the point is not
// valid).
void build_mmm(bool& redo, bool& invalid, sparse_t& sp, randomvars_t& gv, residualvars_t& rv,
               ddvecs_t& dv, const relsources_t& src);
void build_mmm(bool& redo, bool& invalid);
// The data part of single- and multi-trait analyses: mode 0 for the build,
// else the residual parameter of a derivative pass. redo and invalid are set,
// never cleared.
void mmm_data_muv(int32_t mode, bool& redo, bool& invalid, sparse_t& sp, const randomvars_t& gv,
                  residualvars_t& rv, ddvecs_t& dv);
void mmm_data_muv(int32_t mode, bool& redo, bool& invalid);
// Adds the current subject's block (datavecs.jvec) into sp: lower: only the
// entries of the lower triangle; redo set on an element outside the pattern.
// The forms with blk and d: the block blk.qhq of the subject held in d,
// added at once or recorded in adds; hints: the remembered positions of
// the subject's pairs (mme::pair_hints), or none.
void qhq2mmm(bool lower, bool& redo, const sparse_t& blk, const datavecs_t& d, sparse_t& sp,
             ordered_adds* adds, int64_t* hints = nullptr);
void qhq2mmm(bool lower, bool& redo, sparse_t& sp);
void qhq2mmm(bool lower, bool& redo);
// The same with one merged walk over a column for its entries below the
// diagonal; always lower only.
void qhq2mmm_new4(bool ignored, bool& redo, const sparse_t& blk, const datavecs_t& d, sparse_t& sp,
                  ordered_adds* adds);
void qhq2mmm_new4(bool ignored, bool& redo, sparse_t& sp);
void qhq2mmm_new4(bool ignored, bool& redo);
// sp.xrhs into the right-hand-side row and, for count > 0, the covariable
// block sp.xhx (count positions) into the matrix; redo set on an element
// outside the pattern.
void xrhs2spar(int32_t count, bool& redo, sparse_t& sp);
void xrhs2spar(int32_t count, bool& redo);

// One pass over all subjects of the recoded data (units 52 and 53, open,
// or their copy in memory) at the inverses of gv and rv: per subject its
// residual inverse, incidences, record weights and block sp.qhq, handed to
// scatter (a false return ends the pass); rreg: the random-regression
// kernels. invalid: a subject's residual matrix is not positive definite
// (the pass ends). prepare(i), when given, runs as soon as the records of
// subject i are loaded, before anything is formed from them (it may set
// their covariable values).
void subject_blocks(bool rreg, sparse_t& sp, const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv,
                    bool& invalid, const std::function<bool()>& scatter,
                    const std::function<void(int32_t)>& prepare = {});

// The whole matrix into the dense storage dm; right-hand side in sp.xrhs and
// y'R^-1y in sp.dia(nsrow).
void build_dense(bool& invalid, densemme_t& dm, sparse_t& sp, randomvars_t& gv,
                 residualvars_t& rv, ddvecs_t& dv, const relsources_t& src);
void build_dense(bool& invalid);
// The current subject's block into dm (lower: the lower triangle only).
void qhq2dense(bool lower, densemme_t& dm, sparse_t& sp);
void qhq2dense(bool lower);
// The covariable block of n positions into dm.
void xhx2dense(int32_t n, densemme_t& dm, const sparse_t& sp);
void xhx2dense(int32_t n);

}  // namespace tvn
