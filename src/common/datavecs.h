// Per-record work data of the data passes; the parameter-file reader sets
// the categorical-trait flags.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct datavecs_t {
  int32_t ndprint = 100000;  // progress interval in subjects
  Vec<logical> categor;      // (nq): trait is categorical (threshold model)
  // ---- social groups
  Vec<int32_t> igroup;       // (mobs): social group of each record of a subject
  // ---- the block of one subject (recoding and every later data pass)
  int32_t nobs = 0;          // observations (trait values)
  int32_t kobs = 0;          // records (rows of equation numbers)
  int32_t icombi = 0;        // trait combination
  int32_t nr = 0;            // distinct equations, entries of jvec
  int32_t nrgg = 0;          // entries of jvec with the genetic-group equations appended
  int32_t itty = -7;         // animal type of the subject in the hybrid marker model; -7 none
  int32_t ngg1 = 0;          // genetic groups with a positive proportion
  int32_t ngg2 = 0;          // genetic-group design columns (ngg1 times the components)
  Vec<int32_t> ynq;          // (mobs): trait of each observation
  Vec<double> yvec;          // (mobs): value of each observation
  Mat<int32_t> imeta;        // (mmeta, mobs): levels of the control variables
  Mat<double> xcov;          // (mreg, mobs): covariable basis values of each record
  Mat<int32_t> icov;         // (mreg, mobs): equation of each value of xcov
  Mat<int32_t> ieqnr;        // (meff, mobs): position in jvec of each effect's equation; -9 unused
  Mat<int32_t> iraand;       // (mrand, mobs): level of each random effect
  Vec<int32_t> jvec;         // the subject's equations, ascending
  Vec<int32_t> ieqgen;       // (maxngg1): groups of the subject's animal
  Vec<double> genprops;      // (maxngg1): its proportions of them
};

extern datavecs_t datavecs;

}  // namespace tvn
