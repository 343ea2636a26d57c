// Storage of the model description: the arrays over traits, made at the
// first DATA, PEDIGREE or MODEL line, and the arrays over covariance
// matrices, made once the number of random effects is known.
#include <algorithm>
#include <new>
#include <string>

#include "common/datafile.h"
#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/randasfix.h"
#include "common/snp_analyses.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

}  // namespace

// Makes the arrays over traits once. A negative entries means that no number of lines is known,
// and the limits apply as they stand. Otherwise a limit is cut to entries, but not below 1000:
// with a limit of 5000, 300 lines give 1000 and 3000 lines give 3000, while a limit of 500 stays
// 500.
void readpar_alloc(int64_t entries) {
  // colname is the first array made below, so it stands for the whole set.
  if (datafile.colname.allocated()) return;
  // the counts of terms and columns per trait are bounded by their limits
  // and by the lines that declare them; a limit up to a thousand sizes the
  // arrays as it stands
  const parameters_t dflt{};
  constexpr int64_t least = 1000;
  auto cap = [&](int32_t limit) {
    const int64_t by_lines = entries < 0 ? limit : std::max<int64_t>(least, entries);
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(limit, by_lines)));
  };
  const int32_t mt = std::max(parameters.maxnq, 0), mc = cap(parameters.maxcols);
  const int32_t mf = cap(parameters.maxfix), mv = cap(parameters.maxcov);
  const int32_t mr = cap(parameters.maxrand), me = cap(parameters.maxext);
  const int32_t mm = cap(parameters.maxmeta);
  // bytes of the arrays below, in 64 bits, before any of them is made
  {
    constexpr int64_t str = sizeof(std::string), i4 = sizeof(int32_t);
    // The terms follow the allocations below; an array added there needs its share here, or the
    // memory check works with too small a figure.
    const int64_t per_trait = int64_t{mc} * (str + i4) + 4 * i4 + int64_t{mf} * str +
                              int64_t{mv} * 3 * str + int64_t{mr} * (2 * str + 5 * i4) +
                              int64_t{me} * str + int64_t{mm} * str + str + 29 * i4;
    // The 2 extra traits cover the arrays that run from -1 to mt; rrcontrol has no trait dimension
    // and is added once.
    const int64_t bytes = (int64_t{mt} + 2) * per_trait + int64_t{mm} * str;
    if (mt > dflt.maxnq) check_memory("Arrays over traits sized by MAXTRAIT =" + fmt_i(mt, 11), bytes);
    else check_memory("Arrays of the model description", bytes);
  }
  alloc_or_stop("allocdata1", [&] { datafile.colname.alloc(mc, mt); });
  alloc_or_stop("allocdata2", [&] { datafile.mlevels.alloc(mc, mt); datafile.mlevels.fill(-1); });
  alloc_or_stop("allocdata3", [&] { datafile.ndatcol.alloc_b(Bounds{-1, mt}); });
  alloc_or_stop("allocdata4", [&] { datafile.iq_newno.alloc_b(Bounds{-1, mt}); datafile.iq_newno.fill(-1); });
  alloc_or_stop("allocdata5", [&] { datafile.iq_oldno.alloc_b(Bounds{-1, mt}); datafile.iq_oldno.fill(-1); });
  alloc_or_stop("allocdata6", [&] { datafile.missvalue.alloc(mt); datafile.missvalue.fill(-123456789); });
  alloc_or_stop("allocfixed", [&] { model.fixed.alloc(mf, mt); });
  alloc_or_stop("allocovar1", [&] { model.covar.alloc(mv, mt); });
  alloc_or_stop("allocovar2", [&] { model.covcov.alloc(mv, mt); });
  alloc_or_stop("allocovar3", [&] { model.covzer.alloc(mv, mt); });
  alloc_or_stop("allocrand1", [&] { model.random.alloc(mr, mt); });
  alloc_or_stop("allocrand2", [&] { model.covrand.alloc(mr, mt); });
  alloc_or_stop("allociqrun", [&] { model.iqrun.alloc(mt, mr); model.iqrun.fill(-9); });
  alloc_or_stop("allocjqrun", [&] { model.jqrun.alloc(mt, mr); });
  alloc_or_stop("allocjqrun2", [&] { model.jqrun2.alloc(mt, mr); });
  alloc_or_stop("allocvarset", [&] { model.varset.alloc(mr, mt); });
  alloc_or_stop("allocextra", [&] { model.extra.alloc(me, mt); });
  alloc_or_stop("allocrrcon1", [&] { model.rrcontrol.alloc(mm); });
  alloc_or_stop("allocrrcon2", [&] { model.rricontrol.alloc(mm, mt); });
  alloc_or_stop("allocsubj", [&] { model.subjname.alloc(mt); });
  alloc_or_stop("allocqtleff", [&] { snp_analyses.qtleff.alloc(mt, 29); });
}

// orderfit takes its extents from model.random, so readpar_alloc has to come first.
void ParfileReader::ensure_alloc() {
  readpar_alloc(file_lines);
  // random terms per trait as the model arrays hold them
  if (!orderfit.allocated())
    alloc_or_stop("alloc ordfit", [&] { orderfit.alloc(model.random.extent(1), model.random.extent(2)); });
}

// Makes the arrays over covariance matrices once, with index 0 for the residual matrix and 1 to m
// for random effects. Without a complete model, as when var_line calls it in a pooling run,
// maxrand is the bound.
void ParfileReader::alloc_kkfit() {
  if (kkfit_made) return;
  int32_t m = parameters.maxrand;
  if (model_complete) {
    m = numbers.krand;
    for (int t = 1; t <= numbers.nq; ++t) m = std::max(m, numbers.nrand(t) + numbers.nsemip(t));
  }
  // krand is read above as the number of effects in the model; from here it restarts at 0, because
  // var_line counts it up with each new matrix and checks it against mrand.
  numbers.mrand = m;
  numbers.krand = 0;
  int64_t n = numbers.nq;
  if (options.randreg && orderfit.allocated()) {
    int32_t mo = 0;
    for (int32_t v : orderfit) mo = std::max(mo, v);
    // The largest order of fit is taken for every trait: 2 traits with orders 3 and 4 give n = 8.
    n = numbers.nq * static_cast<int64_t>(mo);
  }
  // n(2n+1) is the length of the packed triangle of a matrix of order 2n: n = 3 gives 21 = 6*7/2.
  // var_line takes this extent as the upper limit on the order.
  const int64_t ncov = n * (2 * n + 1);
  const Bounds b{0, m};
  check_memory("Starting covariance matrices of order" + fmt_i(n, 11),
               ncov * (int64_t{m} + 1) * static_cast<int64_t>(sizeof(double)));
  alloc_or_stop("alloc kkfit", [&] {
    model.kkfit.alloc_b(b);
    model.krfit.alloc_b(b);
    model.cov.alloc_b(Bounds{1, ncov}, b);
    model.krandom.alloc_b(b);
    model.diagonal.alloc_b(b);
    estimates.change2logs.alloc_b(b);
    // Starts at 1, unlike its neighbours: there is no entry for the residual matrix.
    randasfix.psfixrand.alloc_b(Bounds{1, m});
    fixparameters.fixedrand.alloc_b(b);
    model.identity.alloc_b(b);
    model.nostart.alloc_b(b);
    model.diagon1.alloc_b(b);
    estimates.isamev.alloc_b(b);
    estimates.isamev.fill(-9);
    fixparameters.samerand.alloc_b(b);
  });
  kkfit_made = true;
}

}  // namespace tvn
