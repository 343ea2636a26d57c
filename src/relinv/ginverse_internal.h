// Helpers shared by the general-inverse readers, the kernel, the add-on
// block and the metafounder builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/freefmt.h"
#include "common/labels.h"
#include "common/recfile.h"

namespace tvn::gin {

// Labelled lines with "=" in column 52, in the program's shared layouts.
using tvn::dq;
using tvn::f0;
using tvn::f1;
using tvn::f1a;
using tvn::f2;
using tvn::f2a;
using tvn::f2c;
using tvn::f3;

// Trimmed name of random effect k.
std::string effect_name(int32_t k);
// File names of effect k's general inverse: name + ext.
std::string gin_name(int32_t k, std::string_view ext);

// The dense genomic inverse that serves every general inverse when present
// (read on GinFiles::grm145).
inline constexpr const char* full_grm = "FullGRMInv.BIN";


// Rounds half away from zero.
inline int64_t nint(double x) { return static_cast<int64_t>(x >= 0 ? x + 0.5 : x - 0.5); }

}  // namespace tvn::gin

namespace tvn::gin {
// Stops the run: element (col, row) of the file (or of the file and its
// dense block `other`) is given more than once.
[[noreturn]] void repeated_element(const std::string& file, int32_t col, int32_t row,
                                   const std::string& other = "");
// Stops the run: the contents of file, read to its end, do not give the
// checksum it was written with.
[[noreturn]] void damaged_inverse(const std::string& file);
// Level matching of effect ieff's general inverse of order n (the codes file).
void gin_levels(int32_t ieff, int32_t n);
// The smallest key that occurs more than once in keys (which it sorts in
// chunks of that many keys), if any: the team sorts the chunks, then one
// merge of them compares each key with the one before it.
std::optional<uint64_t> first_repeat(std::vector<uint64_t>& keys, size_t chunk);
}  // namespace tvn::gin
