// Genetic groups read from the pedigree file: the test of the proportions
// of a record, the group vectors built from unknown-parent-group codes and
// the check of those codes.
#include <cmath>

#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/units.h"
#include "pedigree/ped_internal.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"

namespace tvn {

// Messages and group vectors for animals whose parents may be unknown and replaced by group codes.
// One routine screens the codes of a record and pauses after its complaints, one judges the sum of
// proportions read for an animal, and one fills the animal's column of the shared gprops_all from
// its codes and its parents' columns. That last step makes the order of calls matter: a parent's
// column must be complete before its offspring is built.
void check_upgcodes(int32_t ianim, int32_t isire, int32_t idam, int32_t iupgs, int32_t iupgd) {
  if (options.metafounder) return;
  const int32_t g = geneticgroups.nggroups;
  bool said = false;
  std::ostream& o = screen();
  const auto say = [&](const std::string& s) {
    o << s << '\n';
    said = true;
  };
  // The chain reports at most one case, sire before dam, while the range tests below run
  // regardless: with both parents and both codes 0, the sire line appears here and both range
  // lines follow.
  if (isire == 0 && iupgs == 0) say(ff("no MF, sire & UPG unknown", ianim, isire, iupgs));
  else if (idam == 0 && iupgd == 0)
    say(ff("no MF, dam & UPG unknown", " ian", ianim, " imum", idam, " umum", iupgd));
  else if (isire > 0 && iupgs > 0) say(ff("no MF, sire & UPG known?", ianim, isire, iupgs));
  else if (idam > 0 && iupgd > 0) say(ff("no MF, dam & UPG known?", ianim, idam, iupgd));
  if (isire == 0 && (iupgs < 1 || iupgs > g)) say(ff("no MF, sire UPG out of range", ianim, iupgs, g));
  if (idam == 0 && (iupgd < 1 || iupgd > g)) say(ff("no MF, dam UPG out of range", ianim, iupgd, g));
  if (said) programmed_pause();
}

namespace ped {

bool check_gprops_sum(int32_t id, double sum, double scale) {
  // bounds as held in single precision
  const bool ok = scale == 1.0
                      ? sum >= static_cast<double>(0.9998f) && sum <= static_cast<double>(1.002f)
                      : sum >= scale - 3.0 && sum <= scale + 3.0;
  if (ok) return true;
  // Outside these wider bounds the run stops. With scale 100 they are 95 and 105, so a sum of 96
  // is reported without a stop and 94 stops.
  const double lo = std::round(static_cast<double>(0.95f) * scale);
  const double hi = std::round(static_cast<double>(1.05f) * scale);
  const bool stop = sum < lo || sum > hi;
  errl(1, ff("Error: Genetic group proportions do not sum to unity"));
  errl(2, ff("       Animal ID        =", id));
  errl(3, ff("       Sum(Proportions) =", sum, " should be =", scale));
  write_errlines(options.verbose || stop ? 1 : -1, 3, stop);
  return false;
}

void build_q_codes(int32_t ianim, int32_t isire, int32_t idam, int32_t s, int32_t d) {
  auto& q = geneticgroups.gprops_all;
  const int32_t ng = geneticgroups.nggroups;
  const auto lines = [&](const std::string& first) {
    errl(1, first);
    errl(2, ff("Sire, dam =", isire, idam));
    errl(3, ff("  UPG = ", s, d));
  };
  for (int side = 1; side <= 2; ++side) {
    const int32_t par = side == 1 ? isire : idam;
    // A -99 in the first row marks a column not built yet; halving it would spread the marker into
    // the offspring.
    if (par > 0 && q(1, par) == -99.0) {
      lines(ff(side == 1 ? "Build Q_matrix: sire of animal" : "Build Q_matrix: dam of animal",
               ianim, " not processed"));
      errl(4, ff("Please sort pedigree in ascending order of animal ID"));
      write_errlines(1, 4, true);
      stoptavrin();
    }
  }
  for (int32_t g = 1; g <= ng; ++g) q(g, ianim) = 0.0;
  const auto half_of = [&](int32_t par) {
    if (par > 0)
      for (int32_t g = 1; g <= ng; ++g) q(g, ianim) += 0.5 * q(g, par);
  };
  const auto half_at = [&](int32_t code) {
    if (code >= 1 && code <= ng) q(code, ianim) += 0.5;
  };
  if (s >= 1) {
    // Equal codes add one half twice, so the group gets 1.
    if (d == s) {
      half_at(s);
      half_at(s);
    } else if (d >= 1) {
      half_at(s);
      half_at(d);
    } else if (d == 0) {
      // The known dam passes on half her vector: with (0.5, 0.5) for her and sire code 2, the
      // animal gets (0.25, 0.75).
      half_of(idam);
      half_at(s);
    }
  } else if (d >= 1) {
    if (s == 0) {
      half_of(isire);
      half_at(d);
    }
  } else {
    half_of(isire);
    half_of(idam);
  }
  // every group vector sums to one: a parent side without parent and group
  // (or a code out of range) leaves part of it undefined
  double t = 0.0;
  // A code above ng adds nothing, so one such side next to a valid one gives a sum of 0.5 and
  // stops below.
  for (int32_t g = 1; g <= ng; ++g) t += q(g, ianim);
  if (std::abs(t - 1.0) > 1e-8) {
    lines(ff("Build Q_matrix: Error for animal", ianim, " row sum = ", t));
    if (t - 1.0 > 1e-8) errl(4, ff("This should not happen!"));
    else if (t < 1e-8) errl(4, ff("This happens if the pedigree is not sorted by animal"));
    else errl(4, ff("A parent side has neither a known parent nor a valid group code"));
    write_errlines(1, 4, true);
    stoptavrin();
  }
}

}  // namespace ped
}  // namespace tvn
