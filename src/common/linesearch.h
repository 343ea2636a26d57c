// Constants of the backtracking line search of AI-REML.
#pragma once

namespace tvn {

struct linesearch_t {
  double alpha = 1e-4;   // sufficient-decrease constant
  double ll = 0.1;       // a reduction keeps at least ll times the previous factor
  double uu = 0.5;       // ... and at most uu times
  double steptl = 0;     // relative step tolerance, eps^(2/3)
  double stpmax = 0;     // longest step of the current search
};

extern linesearch_t linesearch;

}  // namespace tvn
