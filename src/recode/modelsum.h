// The model summary files of the set-up.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

// Macro name of trait i in "model.tex": "\trr" followed by letters only
// (a..z for traits 1..26, then aa, ab, ...), since a LaTeX macro name is
// made of letters.
std::string trait_macro(int32_t i);

}  // namespace tvn
