// Genetic-group settings.
// Genetic groups: how they are given and which effects carry them.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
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
  // --- phantom groups of the H-inverse: the group rows of the augmented inverse
  Mat<double> hq;           // (nggroups, animals) -(A-inverse Q)', genomic terms added
  Mat<double> qhhq;         // (nggroups, nggroups) Q' A-inverse Q, genomic terms added
  // --- group proportions of general-inverse levels (added with the general-inverse readers)
  Mat<double> gprops_all;   // (nggroups, levels) proportions, group index first; -99 not computed
  bool upgdone = false;     // proportions computed from parents and groups
  // --- end group proportions
  // --- recoding
  int32_t gganim = -99;     // column of gprops_all of the subject's animal; -99 none
  bool ggadjac = true;      // map appended group equations through orders.ieqnew
  // --- the block of explicit group equations of the single-step equations
  int32_t kghg1 = 0, kghg2 = -1;  // first and last group equation; none when kghg2 < kghg1
  Mat<double> ghg;          // (kghg1..kghg2, kghg1..kghg2) upper triangle
  // --- the block of explicit groups by the equations before them (linked-list stores)
  int32_t nghg1 = 0, nghg2 = -1;  // first and last group equation; the rest are 1..nghg1-1
  Mat<logical> ll91;        // (1..nghg1-1, nghg1..nghg2): element non-zero
  Mat<double> qq91;         // the same shape: the values
  bool ggather = true;      // the block enters the equations through add991
  double q91lim1 = 0.8;     // hybrid marker model: above this density the block stays dense
  double q91lim2 = 0.02;    // ... above this it goes into the separate lists
  double q91lim0 = 0.85;    // ... above this the dense block is multiplied by dense products
  bool q91secnd = true;     // build the column lists beside the row lists
  double nn91 = 0, prop91 = 0;  // non-zero elements of the block, their share
  // separate lists by rows (group equation m at qfirst(m) .. qfirst(m+1)-1)
  Vec<int64_t> qfirst;      // (nghg1..nghg2+1)
  Vec<int32_t> qvcol;       // rest equation of each element
  Vec<double> q91zhz;
  int64_t nrc91 = 0;
  // and by columns (rest equation j at qfirst2(j) .. qfirst2(j+1)-1)
  Vec<int64_t> qfirst2;     // (1..nghg1)
  Vec<int32_t> qvcol2;      // group equation counted from the start of the block
  Vec<double> q91zhz2;
  Vec<int64_t> qnext2;      // links while the column lists are built
  int64_t nrc912 = 0;
};

extern geneticgroups_t geneticgroups;

}  // namespace tvn
