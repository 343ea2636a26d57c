// Genetic-group settings.
// Genetic groups: how they are given and which effects carry them.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct geneticgroups_t {
  // --- groups read from the pedigree file (pedigree stage)
  Mat<int32_t> upgcodes;     // (2, animals): unknown-parent-group codes of sire and dam side; -99 none
  Vec<double> jvecgg;        // group items of the pedigree record being read
  // (nggroups, animals, pedigree slot): group vectors of each pruned pedigree,
  // renumbered with its slot
  Array<double, 3> gprops_wec;
  // --- end groups read from the pedigree file
  bool gengroups = false;
  bool ggrpeds = false;
  int32_t krndggrp = -1;  // -1: none
  int32_t gkrand = -1;  // -1: none
  std::string rr_ggroups = "XXXXX               ";  // 20 characters; X... = unset
  bool ggphantoms = false;  // groups enter as phantom parents, not as an explicit effect
  int32_t nggroups = 0;     // number of groups
  int32_t maxngg1 = 0;
  double ggscale = -1.0;    // scale of group proportions; -1: not given
  int32_t kggzer0 = -9;      // phantom group whose equation is eliminated (HINV GEN)
  std::string rr_gkrand;    // name of the effect carrying the groups (20 characters)
  bool upg_a22 = false;     // "PHANTOMA"
  bool upg_caps = false;    // "PHANTOMC": encapsulated phantom groups
  bool addg2qhq = true;     // cleared by "PHANTOMB" and "PHANTOMC"
  // --- group proportions of general-inverse levels (added with the general-inverse readers)
  Mat<double> gprops_all;   // (nggroups, levels) proportions, group index first; -99 not computed
  bool upgdone = false;     // proportions computed from parents and groups
  // --- end group proportions
  // --- recoding
  int32_t gganim = -99;     // column of gprops_all of the subject's animal; -99 none
  bool ggadjac = true;      // map appended group equations through orders.ieqnew
};

extern geneticgroups_t geneticgroups;

}  // namespace tvn
