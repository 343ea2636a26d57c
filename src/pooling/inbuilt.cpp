// The inbuilt pseudo families of penalised pooling: the coefficients of the
// direct additive, maternal additive and maternal permanent environmental
// effects between the members of one family of each design.
#include <string>
#include <utility>
#include <vector>

#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/plpool.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

using Pairs = std::vector<std::pair<int, int>>;
// The pairs (i, j), i < j, of one coefficient value.
struct Entry {
  // Coefficient shared by all the pairs listed with it, so that each value is written once.
  double value;
  Pairs pairs;
};
// The three roles: direct additive, maternal additive, maternal permanent environment.
struct Design {
  // Compared with the first seven characters of pseudoped, so it must be exactly that long.
  const char* name;
  // Indexed 0 to 2 in the same order as roles, codes and role_text; changing one order means
  // changing all four.
  std::vector<Entry> role[3];
};

// Holds only nonzero coefficients between different members; the diagonal of 1 and the zeros are
// set by pseudo_inbuilt. In "family7" members 4 and 5 have 0.5, 1.0 and 1.0 for the three roles,
// while 4 and 6 have 0.25 for the first and, being unlisted, 0 for the other two. A pair must
// appear under one value per role, since a later entry would overwrite an earlier one.
const std::vector<Design>& designs() {
  static const std::vector<Design> d = {
      {"family7",
       {{{0.5, {{1, 4}, {1, 5}, {1, 6}, {1, 7}, {2, 4}, {2, 5}, {3, 6}, {3, 7}, {4, 5}, {6, 7}}},
         {0.25, {{4, 6}, {4, 7}, {5, 6}, {5, 7}}}},
        {{1.0, {{4, 5}, {6, 7}}}, {0.5, {{2, 4}, {2, 5}, {3, 6}, {3, 7}}}},
        {{1.0, {{4, 5}, {6, 7}}}}}},
      {"bondari",
       {{{0.5, {{1, 2}, {1, 5}, {1, 6}, {3, 4}, {4, 7}, {4, 8}, {5, 6}, {7, 8}}},
         {0.25, {{1, 3}, {1, 4}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {3, 7}, {3, 8}}},
         {0.125, {{1, 7}, {1, 8}, {2, 7}, {2, 8}, {3, 5}, {3, 6}, {4, 5}, {4, 6}}},
         {0.0625, {{5, 7}, {5, 8}, {6, 7}, {6, 8}}}},
        {{1.0, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}}, {0.5, {{1, 5}, {1, 6}, {2, 5}, {2, 6}}}},
        {{1.0, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}}}}},
      {"famil11",
       {{{0.5, {{1, 4}, {1, 5}, {1, 10}, {1, 11}, {2, 6}, {2, 7}, {2, 8}, {2, 9}, {3, 4}, {3, 5},
                {3, 6}, {3, 7}, {4, 5}, {4, 8}, {4, 9}, {6, 7}, {7, 10}, {7, 11}, {8, 9}, {10, 11}}},
         {0.375, {{4, 10}, {4, 11}, {5, 10}, {5, 11}, {6, 8}, {6, 9}, {7, 8}, {7, 9}}},
         {0.3125, {{8, 10}, {8, 11}, {9, 10}, {9, 11}}},
         {0.25, {{1, 8}, {1, 9}, {2, 10}, {2, 11}, {3, 8}, {3, 9}, {3, 10}, {3, 11}, {4, 6}, {4, 7},
                 {5, 6}, {5, 7}, {5, 8}, {5, 9}, {6, 10}, {6, 11}}}},
        {{1.0, {{4, 5}, {4, 6}, {4, 7}, {5, 6}, {5, 7}, {6, 7}, {8, 9}, {10, 11}}},
         {0.5, {{4, 8}, {4, 9}, {4, 10}, {4, 11}, {5, 8}, {5, 9}, {5, 10}, {5, 11}, {6, 8}, {6, 9},
                {6, 10}, {6, 11}, {7, 8}, {7, 9}, {7, 10}, {7, 11}}},
         {0.25, {{8, 10}, {8, 11}, {9, 10}, {9, 11}}}},
        {{1.0, {{4, 5}, {4, 6}, {4, 7}, {5, 6}, {5, 7}, {6, 7}, {8, 9}, {10, 11}}}}}},
      {"famil17",
       {{{0.5, {{1, 5},   {1, 6},   {1, 7},   {1, 8},   {2, 5},   {2, 6},   {3, 7},   {3, 8},
                {4, 10},  {4, 11},  {5, 6},   {5, 10},  {5, 11},  {7, 8},   {8, 12},  {8, 13},
                {9, 12},  {9, 13},  {10, 11}, {11, 14}, {11, 15}, {12, 13}, {12, 16}, {12, 17}}},
         {0.25, {{1, 10},  {1, 11},  {1, 12},  {1, 13},  {2, 10},  {2, 11},  {3, 12},  {3, 13},
                 {4, 14},  {4, 15},  {5, 7},   {5, 8},   {5, 14},  {5, 15},  {6, 7},   {6, 8},
                 {6, 10},  {6, 11},  {7, 12},  {7, 13},  {8, 16},  {8, 17},  {9, 16},  {9, 17},
                 {10, 14}, {10, 15}, {13, 16}, {13, 17}, {14, 15}, {16, 17}}},
         {0.125, {{1, 14}, {1, 15}, {1, 16}, {1, 17}, {2, 14}, {2, 15}, {3, 16}, {3, 17}, {5, 12}, {5, 13},
                  {6, 12}, {6, 13}, {6, 14}, {6, 15}, {7, 10}, {7, 11}, {7, 16}, {7, 17}, {8, 10}, {8, 11}}},
         {0.0625, {{5, 16}, {5, 17}, {6, 16}, {6, 17}, {7, 14}, {7, 15}, {8, 14}, {8, 15}, {10, 12}, {10, 13},
                   {11, 12}, {11, 13}}},
         {0.03125, {{10, 16}, {10, 17}, {11, 16}, {11, 17}, {12, 14}, {12, 15}, {13, 14}, {13, 15}}},
         {0.015625, {{14, 16}, {14, 17}, {15, 16}, {15, 17}}}},
        {{1.0, {{5, 6}, {7, 8}, {10, 11}, {12, 13}, {14, 15}}},
         {0.5, {{5, 10}, {5, 11}, {6, 10}, {6, 11}, {10, 14}, {10, 15}, {11, 14}, {11, 15}}},
         {0.25, {{5, 14}, {5, 15}, {6, 14}, {6, 15}}}},
        {{1.0, {{5, 6}, {7, 8}, {10, 11}, {12, 13}, {14, 15}}}}}},
  };
  return d;
}

// Used in the mismatch message only, followed there by the number of the random effect and the
// code found.
const char* const role_text[3] = {"  Direct additive genetic", "  Maternal additive genetic",
                                  "  Maternal permanent environ."};

}  // namespace

// Fills kqvec and the columns of pseucov for the roles present in the model. pseucov and kqvec
// must be allocated beforehand, and nfam must be the number of members of the design, because the
// position of a pair depends on it.
void pseudo_inbuilt() {
  auto& p = plpool;
  const std::string name = p.pseudoped.substr(0, 7);
  // A running number below 1 means the model lacks that role. One role is enough to go on; with
  // none there is nothing to fill.
  if (p.igen < 1 && p.imat < 1 && p.icsq < 1) {
    errl(1, ff("Inbuilt pseudo family structure (Bondari etc.) ", "\"", rtrim(p.pseudoped), "\""));
    errl(2, ff(" ... running no. for direct additive genetic   ", p.igen));
    errl(3, ff(" ... running no. for maternal additive genetic ", p.imat));
    errl(4, ff(" ... running no. for maternal perm. environ.   ", p.icsq));
    errl(5, ff("No information to build covariance structure"));
    write_errlines(1, 5, true);
  }
  const Design* d = nullptr;
  for (const auto& x : designs())
    if (name == x.name) d = &x;
  // Designs without a table here, such as "userdef", also end at this stop.
  if (!d || !p.pseucov.allocated() || !p.kqvec.allocated() || p.nfam < 1) stop_tag("pseudo_inbuilt " + name);
  const int32_t roles[3] = {p.igen, p.imat, p.icsq};
  const char* const codes[3] = {"NRM", "NRM", "IDE"};
  int32_t slot = 0;
  // Slot 0 is the residual and the roles present follow without gaps: igen = 1, imat = 0, icsq = 2
  // gives slots ires, 1, 2. pool_members later reads these slots to decide which random effects
  // can be estimated.
  p.kqvec(0) = p.ires;
  for (int r = 0; r < 3; ++r) {
    const int32_t k = roles[r];
    if (k < 1) continue;
    const std::string code = model.kovrnd(k).substr(0, 3);
    // The tables assume a relationship matrix for both genetic roles and independent levels for
    // the environmental one. An effect fitted with another structure would not match the
    // coefficients, so it stops the run before any are stored.
    if (code != codes[r]) {
      errl(1, ff("Mismatch pseudo family: RE numbers & covariance option"));
      errl(2, ff(role_text[r], k, "  ", code));
      write_errlines(1, 2, true);
    }
    if (++slot > p.kqvec.ubound()) stop_tag("alloc kqvec");
    p.kqvec(slot) = k;
  }
  const int32_t nf = p.nfam;
  for (int r = 0; r < 3; ++r) {
    const int32_t k = roles[r];
    if (k < 1) continue;
    // Zeros come first because unlisted pairs are not written again, and old coefficients would
    // otherwise remain. nff has to cover the whole half-stored matrix, 7 * 8 / 2 = 28 elements for
    // seven members.
    for (int32_t c = 1; c <= p.nff; ++c) p.pseucov(c, k) = 0.0;
    for (int32_t i = 1; i <= nf; ++i) p.pseucov(ihmii(i, nf), k) = 1.0;
    // Each pair is stored once, in the upper triangle by rows. With nf = 7 the first three rows
    // take 7 + 6 + 5 = 18 places, so pair (4, 5) goes to element 20, just after the diagonal of
    // member 4 at 19.
    for (const Entry& e : d->role[r])
      for (const auto& [i, j] : e.pairs) p.pseucov(ihmssf(i, j, nf), k) = e.value;
  }
}

}  // namespace tvn
