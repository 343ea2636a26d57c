// The solution exports "AllSolutions.dat" and "AllSolutions.BIN": every
// covariable coefficient, trait mean, fixed-effect level and random-effect
// level as one record, in fixed columns and the same items in binary, for
// other programs. The fixed-effect writer opens both files and writes its
// records first; the random-effect writers add theirs and the last of them
// closes the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn {

// Layout of a line of "AllSolutions.dat" (113 characters): type, three
// integers in 4 columns, one in 8, one in 12, solution and standard error,
// two names in 20 characters each.
inline constexpr std::string_view allsolns_layout = "(a3,3i4,i8,i12,2g17.6E3,2('  ',a20))";
inline constexpr std::string_view allsolns_txtfile = "AllSolutions.dat";
inline constexpr std::string_view allsolns_binfile = "AllSolutions.BIN";

// The items of one record; what the five integers hold depends on the type:
//   "COV"  trait, covariable, nesting level (1 when not nested), coefficient, coefficient
//   "FIX"  trait, fixed effect, 0, level, original code of the level
//          (the mean of a trait: trait, 0, 0, 1, 0 with the name "Overall_Mean")
//   "RND"  trait of the analysis, random effect, coefficient within the effect,
//          level, identity
// The standard error is 0 when there are none.
struct allsolns_rec {
  std::string_view type;  // "COV", "FIX" or "RND"
  int32_t i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0;
  double solution = 0, serror = 0;
  std::string_view name1, name2;  // trait name, effect name (at most 20 characters)
};

// Creates (replaces) both files.
void open_allsolns();
bool allsolns_isopen();
// Writes one record to both files; nothing when they are not open.
void put_allsolns(const allsolns_rec& r);
// The line of "AllSolutions.dat" for a record.
std::string allsolns_line(const allsolns_rec& r);
// Closes both files; a failed write stops the run naming the file.
void close_allsolns();

}  // namespace tvn
