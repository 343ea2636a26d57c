/*
 * Updates the three points kept by a line search with a newly evaluated one, either as the middle
 * of a tighter bracket or by giving up the worse end.
 */
#include "common/triord.h"

#include "common/messages.h"
#include "common/options.h"

namespace tvn {

void triord(double* F, double* X, double& fnew, double xnew, int /*k*/, int32_t& iflag) {
  iflag = 0;
  // The arguments are copies, so a call may pass elements of X and F that it is about to
  // overwrite.
  auto set = [&](double x1, double f1, double x2, double f2, double x3, double f3) {
    X[0] = x1, X[1] = x2, X[2] = x3;
    F[0] = f1, F[1] = f2, F[2] = f3;
  };
  if (F[0] != failed_fvalue && F[2] != failed_fvalue) {
    if (F[0] > fnew && fnew < F[1] && X[0] < xnew && xnew < X[1]) {
      set(X[0], F[0], xnew, fnew, X[1], F[1]);
      return;
    }
    // With X = 1, 2, 4 and F = 5, 3, 4, the new point (3, 2) lies right of the middle and below
    // it, so the triplet becomes X = 2, 3, 4 and F = 3, 2, 4.
    if (fnew < F[2] && fnew < F[1] && X[1] < xnew && xnew < X[2]) {
      set(X[1], F[1], xnew, fnew, X[2], F[2]);
      return;
    }
  }
  if (F[0] < F[2]) {  // drop point 3
    if (xnew > X[1]) set(X[0], F[0], X[1], F[1], xnew, fnew);
    else if (xnew > X[0]) set(X[0], F[0], xnew, fnew, X[1], F[1]);
    else set(xnew, fnew, X[0], F[0], X[1], F[1]);
    return;
  }
  if (F[0] > F[2]) {  // drop point 1
    if (xnew < X[1]) set(xnew, fnew, X[1], F[1], X[2], F[2]);
    else if (xnew < X[2]) set(X[1], F[1], xnew, fnew, X[2], F[2]);
    else set(X[1], F[1], X[2], F[2], xnew, fnew);
    return;
  }

  // equal end values (or values that do not compare): no point can be dropped
  if (options.poolcovs) return;
  errl(1, ff("Subroutine TRIORD: Invalid triplett"));
  errl(2, ff("Z", X[0], X[1], X[2]));
  errl(3, ff("F", F[0], F[1], F[2]));
  errl(4, ff("Cannot fit:", xnew, fnew));
  if (options.penalize) {
    write_errlines(1, 4, false);
    tvn_caution();
    fnew = failed_fvalue;
    iflag = -1;
    return;
  }
  write_errlines(1, 4, true);
}

}  // namespace tvn
