// Helpers shared by the relationship-inverse builders: labelled summary
// lines, and the generators of the elements each animal contributes. The
// counting pass that sizes the store and the builders that fill it use the
// same generators, so that no element can be missed by the count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/freefmt.h"
#include "common/linked_list.h"
#include "common/messages.h"

namespace tvn {
class RecReader;
}

namespace tvn::relinv {

// ------------------------------------------------------- labelled lines
// Lines with the label from column 2 and "=" in column 52.
std::string g13_6(double v);
std::string lab(std::string_view text);                               // label and "="
std::string lab_i(std::string_view text, int64_t v, std::string_view tail = "");  // i13
std::string lab_g(std::string_view text, double v, std::string_view tail = "");   // g13.6
std::string lab_s(std::string_view text, std::string_view tail);     // "= " and text

// ------------------------------------------------------- element terms
// The elements one animal adds to the lower triangle of an inverse.
struct Terms {
  static constexpr int cap = 24;
  int n = 0;
  int32_t row[cap];
  int32_t col[cap];
  double val[cap];
  void clear() { n = 0; }
  // element (a, b) in either order, stored as (max, min)
  void add(int32_t a, int32_t b, double v) {
    row[n] = std::max(a, b);
    col[n] = std::min(a, b);
    val[n] = v;
    ++n;
  }
  // sorts by row, then column, merging repeats
  void normalise();
};

// w v v' for v = e_i + sum_k c(k) e_{a(k)}: ancestors below 1 are left out,
// equal ancestors merged (their coefficients summed).
void add_vvt(Terms& t, int32_t i, int m, const int32_t* a, const double* c, double w);

// Henderson's rules, animal i with sire s and dam d (same animal allowed).
inline void henderson_terms(Terms& t, int32_t i, int32_t s, int32_t d, double w) {
  const int32_t a[2] = {s, d};
  const double c[2] = {-0.5, -0.5};
  add_vvt(t, i, 2, a, c, w);
}

// Sex-linked rules: a female receives her sire's X whole and one of her dam's
// two, a male one of his dam's. Unknown sex (-9) is taken as female, which
// gives the wider pattern, when only the pattern is wanted.
inline void xlink_terms(Terms& t, int32_t i, bool female, int32_t s, int32_t d, double w) {
  const int32_t a[2] = {female ? s : 0, d};
  const double c[2] = {-1.0, -0.5};
  add_vvt(t, i, 2, a, c, w);
}

// Sire model: a sire's value is half its sire's, a quarter of its maternal
// grandsire's and (with the granddam) a quarter of its maternal granddam's.
inline void sire_terms(Terms& t, int32_t i, int32_t s, int32_t m, int32_t g, double w) {
  const int32_t a[3] = {s, m, g};
  const double c[3] = {-0.5, -0.25, -0.25};
  add_vvt(t, i, 3, a, c, w);
}

// ------------------------------------------------------- file checks
// Reads the records of a file of the "nrminverse.bin" family after its
// second (the reader tolerant, its digest started before record 2): the
// diagonal of nanim values, nnrm elements inside the lower triangle, nothing
// after them, and the digest equal to checksum. False, with the reason, when
// any of it fails; damage of the framing throws RecDamage.
bool nrm_elements_sound(RecReader& r, int32_t nanim, int32_t nnrm, uint64_t checksum, std::string& why);

// A running number, 0 for an unknown (or negative) one.
int32_t known(int32_t v);
// Progress line: text, i and n in 10 columns each.
void progress_line(const char* text, int32_t i, int32_t n);
// Stops the run: the relationship matrix is (almost) singular at animal i.
[[noreturn]] void small_diagonal(const char* title, int32_t p, int32_t i, double d);
// Dosage compensation of the inverse in store l; returns the males.
int32_t scale_dosage(linked_list_t& l, int32_t p, int32_t n, double g);

// ------------------------------------------------------- phantom groups
// Phantom genetic groups of a pedigree: the parents that stand for the
// unknown parents of an animal effect ("GENGROUPS" naming an "NRM" effect,
// geneticgroups.gkrand), the animals of its pedigree without parents. The
// inverse takes them as phantom parents: they have no term of their own and
// add no relationship, so the Mendelian-sampling variances are those of the
// animals with the groups as unknown parents, while the animals' terms
// reach the groups' rows.
// A flag per running number 1..n of pedigree p (index 0 unused); empty when
// the pedigree has no phantom groups.
std::vector<char> phantom_group_mask(int32_t p, int32_t n);
// The same, checked for the inverse of effect kk: as many groups as the
// GENGROUPS line gives, and a route of the inverse that takes them (the run
// stops otherwise, naming the conflict); their identities on the screen and
// in the log.
std::vector<char> phantom_groups_of(int32_t kk, int32_t p, int32_t n);
// While it lives, the parents of pedigree p that are phantom groups are
// unknown (0) in pedigreelist.jdwec and kdwec: the inbreeding coefficients
// and Mendelian-sampling variances are computed without them.
class GroupParentsUnknown {
 public:
  GroupParentsUnknown(int32_t p, int32_t n, const std::vector<char>& group);
  ~GroupParentsUnknown();
  GroupParentsUnknown(const GroupParentsUnknown&) = delete;
  GroupParentsUnknown& operator=(const GroupParentsUnknown&) = delete;

 private:
  int32_t p_;
  std::vector<int32_t> animal_, sire_, dam_;  // the animals with a group parent and their parents
};

// Enters the terms row by row (columns ascending) into store l in add mode;
// an overflow stops the run.
void enter_terms(linked_list_t& l, Terms& t);
// Same in count-only mode; false when the store overflowed.
bool count_terms(linked_list_t& l, Terms& t);

}  // namespace tvn::relinv
