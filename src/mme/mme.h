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
// The gradient's traces of the standard models are taken against the sparse
// inverse inside the residual data pass and one pass over the relationship
// blocks' plans (mme/traces.cpp), per tile and in tile order, without
// forming the derivative matrices. Where the residual is one variance for
// every record (one trait, one record a subject), the residual derivative
// matrix is a multiple of the data part of the equations, and the data part
// at one residual variance a multiple of that at another: once the traces
// want it, an assembly keeps a copy of its data part in the storage
// (sparse_t: data_dia, data_off, data_rhs, data_xhx, the residual inverse
// data_rinv it is of and data_key, the pattern (pattern_id, set with the
// supernodes), the contents of the record files and the incidence tables it
// was made from). The assemblies after it of the same key scale the copy
// instead of passing over the records, and the residual trace is the copy
// against the sparse inverse, summed in fixed tiles of columns (data_of:
// the assembly whose data part the copy gives). Where the pattern is small,
// the AI matrix's W'R^-1B and B'R^-1B are products of the copy with the
// solutions and the columns of B, on one thread (likelihood/avinf.cpp),
// instead of its pass over the records. The positions of every subject's
// pairs of equations in the factor's pattern are remembered from pass to
// pass (mme/pairhints.cpp): a pass takes them as they stand when its
// pattern is, element by element, the one they were found in (a copy of it
// is kept), and forgets them on a new pattern.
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
