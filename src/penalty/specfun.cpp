// ln Gamma, digamma and trigamma functions.
#include "penalty/specfun.h"

#include <cmath>

namespace tvn {

namespace {

// Rational minimax approximations of ln Gamma: numerator p, denominator q.
constexpr double d1 = -5.772156649015328605195174e-1;
constexpr double p1[8] = {4.945235359296727046734888e0, 2.018112620856775083915565e2,
                          2.290838373831346393026739e3, 1.131967205903380828685045e4,
                          2.855724635671635335736389e4, 3.848496228443793359990269e4,
                          2.637748787624195437963534e4, 7.225813979700288197698961e3};
constexpr double q1[8] = {6.748212550303777196073036e1, 1.113332393857199323513008e3,
                          7.738757056935398733233834e3, 2.763987074403340708898585e4,
                          5.499310206226157329794414e4, 6.161122180066002127833352e4,
                          3.635127591501940507276287e4, 8.785536302431013170870835e3};
constexpr double d2 = 4.227843350984671393993777e-1;
constexpr double p2[8] = {4.974607845568932035012064e0, 5.424138599891070494101986e2,
                          1.550693864978364947665077e4, 1.847932904445632425417223e5,
                          1.088204769468828767498470e6, 3.338152967987029735917223e6,
                          5.106661678927352456275255e6, 3.074109054850539556250927e6};
constexpr double q2[8] = {1.830328399370592604055942e2, 7.765049321445005871323047e3,
                          1.331903827966074194402448e5, 1.136705821321969608938755e6,
                          5.267964117437946917577538e6, 1.346701454311101692290052e7,
                          1.782736530353274213975932e7, 9.533095591844353613395747e6};
constexpr double d4 = 1.791759469228055000094023e0;
constexpr double p4[8] = {1.474502166059939948905062e4, 2.426813369486704502836312e6,
                          1.214755574045093227939592e8, 2.663432449630976949898078e9,
                          2.940378956634553899906876e10, 1.702665737765398868392998e11,
                          4.926125793377430887588120e11, 5.606251856223951465078242e11};
constexpr double q4[8] = {2.690530175870899333379843e3, 6.393885654300092398984238e5,
                          4.135599930241388052042842e7, 1.120872109616147941376570e9,
                          1.488613728678813811542398e10, 1.016803586272438228077304e11,
                          3.417476345507377132798597e11, 4.463158187419713286462081e11};
// Stirling correction above 12
constexpr double c[7] = {-1.910444077728e-03,          8.4171387781295e-04,
                         -5.952379913043012e-04,       7.93650793500350248e-04,
                         -2.777777777777681622553e-03, 8.333333333333333331554247e-02,
                         5.7083835261e-03};
constexpr double lnsqrt2pi = 0.9189385332046727417803297;
constexpr double xbig = 2.55e305, xinf = 1.79e308, eps = 2.22e-16, frtbig = 2.25e76;

// x * (xnum / xden) of one of the approximations at argument z.
double ratio(const double* p, const double* q, double z, double den0) {
  // Horner's scheme from the highest power down: p[0] ends as the coefficient of z^7, while den0
  // is multiplied by z eight times and becomes the coefficient of z^8. So q lists only the eight
  // lower coefficients, and den0 carries the sign of the leading one: 1.0 for p1/q1 and p2/q2,
  // -1.0 for p4/q4.
  double num = 0.0, den = den0;
  for (int i = 0; i < 8; ++i) {
    num = num * z + p[i];
    den = den * z + q[i];
  }
  return num / den;
}

}  // namespace

double algama(double x) {
  const double y = x;
  // The range test is negated so that a NaN, which fails both comparisons, also returns xinf here.
  if (!(y > 0.0 && y <= xbig)) return xinf;
  // Close to 0, ln Gamma(y) is -ln(y) plus a term of the order of y, which is lost to rounding at
  // this size.
  if (y <= eps) return -std::log(y);
  if (y <= 1.5) {
    double corr = 0.0, xm1 = 0.0;
    // Below 0.6796875 the argument is moved up by one with ln Gamma(y) = ln Gamma(y + 1) - ln(y):
    // corr holds -ln(y), and xm1 = y is the distance of y + 1 from 1. Above it no shift is needed,
    // and y = 1 gives exactly 0.
    if (y < 0.6796875) {
      corr = -std::log(y);
      xm1 = y;
    } else {
      xm1 = (y - 0.5) - 0.5;
    }
    if (y <= 0.5 || y >= 0.6796875) return corr + xm1 * (d1 + xm1 * ratio(p1, q1, xm1, 1.0));
    // Between 0.5 and 0.6796875 the shifted argument y + 1 lies nearer to 2, so the expansion
    // about 2 is used: y - 1 equals (y + 1) - 2. For y = 0.6, corr = 0.511, xm2 = -0.4 and the
    // result is about 0.398.
    const double xm2 = (y - 0.5) - 0.5;
    return corr + xm2 * (d2 + xm2 * ratio(p2, q2, xm2, 1.0));
  }
  if (y <= 4.0) {
    const double xm2 = y - 2.0;
    return xm2 * (d2 + xm2 * ratio(p2, q2, xm2, 1.0));
  }
  if (y <= 12.0) {
    const double xm4 = y - 4.0;
    return d4 + xm4 * ratio(p4, q4, xm4, -1.0);
  }
  double res = 0.0;
  // Horner's scheme in 1/y^2 from c[6] down to c[5], which with the division by y below leads with
  // 1/(12y). Above frtbig this correction is too small to change the result, so res stays 0.
  if (y <= frtbig) {
    res = c[6];
    const double ysq = y * y;
    for (int i = 0; i < 6; ++i) res = res / ysq + c[i];
  }
  res /= y;
  const double corr = std::log(y);
  return res + lnsqrt2pi - 0.5 * corr + y * (corr - 1.0);
}

double digamma(double x) {
  constexpr double s = 1e-5, big = 8.5, euler = -0.5772156649015329;
  if (x <= 0.0) return 0.0;
  if (x <= s) return euler - 1.0 / x;
  double y = x, r = 0.0;
  // Uses psi(y) = psi(y + 1) - 1/y until the asymptotic series is accurate: x = 7 subtracts 1/7
  // and 1/8 and goes on with y = 9.
  while (y < big) {
    r -= 1.0 / y;
    y += 1.0;
  }
  double z = 1.0 / y;
  // This line needs z = 1/y; only afterwards is z squared for the series in 1/y^2.
  r += std::log(y) - 0.5 * z;
  z *= z;
  return r - z * (1.0 / 12 - z * (1.0 / 120 - z / 252));
}

double trigamma(double x) {
  constexpr double a = 1e-4, b = 5.0;
  constexpr double b2 = 0.1666666667, b4 = -0.03333333333, b6 = 0.02380952381, b8 = -0.03333333333;
  if (x <= 0.0) return 0.0;
  if (x <= a) return 1.0 / (x * x);
  double z = x, r = 0.0;
  // Uses psi'(z) = psi'(z + 1) + 1/z^2: x = 3 adds 1/9 and 1/16 and leaves z = 5 for the series.
  while (z < b) {
    r += 1.0 / (z * z);
    z += 1.0;
  }
  const double y = 1.0 / (z * z);
  return r + 0.5 * y + (1.0 + y * (b2 + y * (b4 + y * (b6 + y * b8)))) / z;
}

}  // namespace tvn
