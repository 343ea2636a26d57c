// The mixed model equations: the per-record kernels of every data pass, the
// builds of the coefficient matrix and the linked-list store of the
// iterative solvers.
//
// For the likelihood, which builds and factorises the equations at every
// parameter vector, and for the stages above it that assemble or pass over
// the same equations (PX-EM, the solvers, the output of solutions and
// residuals, the SNP analyses).
//
// Every kernel takes the covariance inverses it reads (residualvars_t,
// randomvars_t), the per-subject work matrices (ddvecs_t), the block and row
// work space (sparse_t) and the storage it fills as arguments, so that two
// parameter points can be worked side by side; a subject's records are
// those loaded into the datavecs_t passed in. The thin forms without these
// arguments pass the analysis' records.
//
// Status: a coefficient outside a fixed pattern, a file that cannot be read
// or a row below 1 stops the run (stoptavrin) naming the routine; the builds
// report a pattern to redo and an invalid parameter point through their
// redo and invalid arguments. The passes give the same bits for any thread
// count.
//
// The interface, by use:
//   mme/kernels.h  incidence values, residual inverses, record weights,
//                  design rows and the subject block; ordered additions
//   mme/blocks.h   dense storage, block stores, relationship sources and
//                  the relationship part
//   mme/build.h    the builds into compressed or dense storage
//   mme/lnklist.h  the linked-list store and its adders
//   mme/tiles.h    the passes over subjects and over tiles of subjects
#pragma once

#include "mme/kernels.h"
#include "mme/blocks.h"
#include "mme/build.h"
#include "mme/lnklist.h"
#include "mme/tiles.h"
