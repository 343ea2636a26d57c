// Names from the parameter file (effect, trait and covariable names) as part
// of the name of a file written in the working directory.
#pragma once

#include <string>
#include <string_view>

namespace tvn {

enum class FilePartRule {
  // only the directory separator "/" becomes "_"
  no_slash,
  // every character other than a letter, a digit, "_", "+", "-" or "." becomes
  // "_", and so does a leading "."
  portable,
};

// The name, trailing blanks cut, with the characters the rule excludes
// replaced by "_".
std::string file_part(std::string_view name, FilePartRule rule);

}  // namespace tvn
