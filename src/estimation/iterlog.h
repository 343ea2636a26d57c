// Progress of the maximisers: one line per iterate on the screen and one
// record appended to "Iterates"; the verbose table of old and new values.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

// iter: iterate number (0 the start of AI-REML, negative derivative-free
// steps); logl after and before the iterate; gnorm, pnorm, prox: gradient
// norm, relative parameter change, Newton decrement (AI-REML; other
// maximisers pass what they have); tt0: CPU seconds [1] and clock count [2]
// at the start of the iterate; the last argument is not used.
void print_iterate(int32_t iter, double logl, double logl0, double gnorm, double pnorm, double prox,
                   const std::array<double, 3>& tt0, int32_t unused);

// Verbose mode: one line for parameter i, unless its old and new values are
// both zero.
void print_estimate_line(int32_t i, double xold, double xnew);
// The lines of all parameters in order.
void print_estimates(const Vec<double>& xold, const Vec<double>& xnew);

// Appends a line to "Iterates" (the file is opened and closed around it).
void append_iterates(const std::string& line);

// A line of the end of a search: one measure (label, the value after "=" in
// column 52) beside its criterion and whether it met it, e.g.
// "    Last change in log L    = 0.162188E-03  criterion < 0.5000E-03: met".
// absolute: the criterion bounds |value|; needed false: the search ended
// by another criterion, so that a value that does not meet this one is
// marked as not needed.
std::string measure_line(const std::string& label, double value, double criterion, bool absolute, bool needed);

}  // namespace tvn
