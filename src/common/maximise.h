// Settings of the maximisation of the likelihood: method, iteration limits
// and convergence criteria.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct maximise_t {
  // 0 one evaluation, 1 AI-REML, 2 simplex, 3 and 4 Powell, 5 (PX-)EM, 6 EM then AI-REML
  int32_t search_type = 6;
  int32_t pxem_its = 3;
  int32_t aireml_its = 0;  // 0: automatic
  // aireml_its is the automatic limit: it counts the AI-REML iterates that
  // take the full Newton step; those whose step is cut short have a cap of
  // their own (aireml_cut_cap, estimation/aireml.h)
  bool aireml_auto = false;
  // aireml_its is a limit the run options gave: every AI-REML search holds it
  bool aireml_given = false;
  int32_t simplx_its = 0;
  int32_t powell_its = 0;
  int32_t ncycle = 1;
  int32_t icycle = 0;  // the current EM-then-AI-REML cycle
  double aiconv_like = 5e-4;
  double aiconv_norm = 1e-4;
  double emconv_like = 1e-6;
  int32_t modify_chol = 2;  // modification of the AI matrix
  bool aim_factor = false;
  double ff_aimfact = 1.0;
  double simplx_step = 0.2;  // relative size of the start simplex
  double simplx_conv = 1e-7;
  double powell_scale = 0.2;
  double powell_fdiff = 1e-4;
  double powell_conv = 0.5;
  bool converged = false;
  bool fakeconv = false;      // step factors <= 0.1 in every iterate of the AI-REML run
  // the last AI-REML, EM or PX-EM search stopped at its limit of iterates
  // without converging (at_limit), or ended short of it without converging
  // (stalled: no better point away from a stationary point, or an EM step
  // that lowered log L, as stall_how says): which search, and its limit
  bool at_limit = false;
  bool stalled = false;
  std::string stall_how;
  std::string limit_search;
  int32_t limit_its = 0;
  int32_t limit_cut = 0;  // the cap of the iterates with a step cut short under the automatic limit; 0 none
  // last three accepted iterates (row 3 the newest): change in log L,
  // relative change of the parameters, gradient norm, slope
  Mat<double> cchanges = Mat<double>(3, 4);
};

extern maximise_t maximise;

}  // namespace tvn
