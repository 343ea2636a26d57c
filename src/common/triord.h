// The three points of the derivative-free line searches.
#pragma once

#include <cstdint>

namespace tvn {

// Function value marking a failed evaluation.
inline constexpr double failed_fvalue = 1e36;

// Inserts the new point (xnew, fnew) into the triplet F(1..3), X(1..3)
// (F[0..2], X[0..2]; X kept increasing): as the new middle of a bracket
// around the minimum, or by dropping the end point with the larger value.
// k is ignored. iflag is 0, or -1 when the triplet was invalid (equal end
// values) in a penalised run; then fnew is set to failed_fvalue and the
// triplet is unchanged. Outside pooling and penalised runs an invalid triplet
// stops the run.
void triord(double* F, double* X, double& fnew, double xnew, int k, int32_t& iflag);

}  // namespace tvn
