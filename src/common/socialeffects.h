// Social-interaction effects.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct socialeffects_t {
  int32_t kksocial = -1;  // -1: no such effect
  bool dilset = false;
  // ---- set from the parameter file (option blocks)
  std::string social_effect;        // random effect carrying the social effect (20 characters)
  std::string social_group;         // name of the social-group column (20 characters)
  Vec<int32_t> ksocial;             // (nq): random effect identifying an individual
  Vec<int32_t> lsocial;             // (nq): >= 1 fixed effect giving the group, <= 0 minus the extra effect
  Array<logical, 2> social;         // (random effect, trait): indirect (social) effect
  int32_t mxsgsize = 0;             // largest social-group size allowed
  double dilution = 0.0;            // dilution exponent; 0 = none
  std::string dilmode;              // "NTWO", "NBAR" or "NUSR" (4 characters)
  int32_t ndilusr = 0;              // user pairs of group size and factor
  Array<double, 2> dilfactor;       // (2, ndilusr)
  int32_t i2soc = 0;                // last column of the group-size word of the SOCIAL line
  // ---- social groups in the data
  Mat<int32_t> nmates;              // (G, nq): records of trait t in group g
  Array<int32_t, 3> idmates;        // (mxsgsize, G, nq): level of the individual of each record
  Vec<int32_t> nsgroups;            // (nq): groups with members
  Vec<double> sgrbar;               // (nq): mean group size
  int32_t mxmates = 0;              // largest group
};

extern socialeffects_t socialeffects;

}  // namespace tvn
