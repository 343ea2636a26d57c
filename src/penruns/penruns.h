// Penalised analyses over a series of tuning factors, the results of each
// factor, and validation runs that evaluate other data at the estimates of
// every factor. Each run routine ends the run.
//
// The penalised runs (penruns, `penruns/penruns.h`), above estimation and
// output, branch off after the likelihood set-up and end the run: `bending`
// (in dense and in sparse storage alike; an unpenalised analysis for a first factor 0, then `get_bend_ests` per
// tuning factor, the stop rule on `penalties.xlikup0`/`xlikup0_set`, the head
// and trailer of "PenEstimates.dat"), `write_bend` (screen, a line of
// "PenCanEigvalues.dat", blocks of "PenBestPoints.dat" and "PenEstimates.dat",
// "BestPoint.tau=<factor>") and `validation` ("PenBestPoints.dat" to
// "ValidateLogLike.dat"). Every maximisation goes through `pen_maximise`
// (`get_estimates` unless a test binds another), every evaluation through
// likefns; blocks are appended whole and copies replaced through a temporary
// name (`common/wholefile.h`).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tvn {

// The series: an optional unpenalised analysis (first tuning factor 0), then
// one penalised analysis per factor, each from the best point of the one
// before, with the stop rule on the change of the unpenalised log L; writes
// "PenEstimates.dat" (head, the block of every factor, trailer) and ends
// the run.
[[noreturn]] void bending();
// The penalised analysis of factor k of penalties.ptvec (maximised from
// estimates.parvec): its penalised log L in penl, the unpenalised log L at
// its estimates in unpenl, and its results written (write_bend). False when
// the maximisation found no valid point: nothing is written for it.
bool get_bend_ests(int32_t k, double& penl, double& unpenl);
// Results of factor k (tf, penalised and unpenalised log L at the best
// point estimates.parbest): screen, a line of "PenCanEigvalues.dat", a block
// of "PenBestPoints.dat", the copy "BestPoint.tau=<tf>" (tf < 1000) and a
// block of "PenEstimates.dat". Rewrites "BestPoint" and model.cov.
void write_bend(int32_t k, double tf, double penl, double unpenl);
// Canonical eigenvalues of the estimates, model.kkfit(1) of them: from the
// best parameter vector of the canonical parameterisation (from_parvec),
// else from the matrices in model.cov of random effect 1 and the residual
// (random effect 2 in random regression analyses), largest first; none
// when the two are not of one order (they have no canonical eigenvalues).
std::vector<double> estimate_caneigs(bool from_parvec);
// The log likelihood of this run's data, without penalty, at the estimates
// of every block of "PenBestPoints.dat", one line each appended to
// "ValidateLogLike.dat"; ends the run.
[[noreturn]] void validation();

// The maximisation each analysis of a series runs: get_estimates unless a
// test binds another.
extern std::function<void()> pen_maximise;

}  // namespace tvn
