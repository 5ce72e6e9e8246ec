#include "ruzu/native/builtin_scalar_math.h"

#include <cmath>
#include <limits>

namespace rz {
namespace {

// Horner's rule, highest power first.
template <size_t N>
double polynomial(const double (&c)[N], double x) {
  double r = c[0];
  for (size_t i = 1; i < N; ++i) r = r * x + c[i];
  return r;
}

// Monic: the leading coefficient 1 is implied.
template <size_t N>
double monic(const double (&c)[N], double x) {
  double r = 1.0;
  for (size_t i = 0; i < N; ++i) r = r * x + c[i];
  return r;
}

constexpr double kP0[] = {-59.96335010141079, 98.00107541859997, -56.67628574690703,
                          13.931260938727968, -1.2391658386738125};
constexpr double kQ0[] = {1.9544885833814176,  4.676279128988815,  86.36024213908905,
                          -225.46268785411937, 200.26021238006066, -82.03722561683334,
                          15.90562251262117,   -1.1833162112133};
constexpr double kP1[] = {4.0554489230596245,  31.525109459989388,   57.16281922464213,
                          44.08050738932008,   14.684956192885803,   2.1866330685079025,
                          -0.1402560791713545, -0.03504246268278482, -0.0008574567851546854};
constexpr double kQ1[] = {15.779988325646675,   45.39076351288792,     41.3172038254672,
                          15.04253856929075,    2.504649462083094,     -0.14218292285478779,
                          -0.03808064076915783, -0.0009332594808954574};
constexpr double kP2[] = {3.2377489177694603,     6.915228890689842,     3.9388102529247444,
                          1.3330346081580755,     0.20148538954917908,   0.012371663481782003,
                          0.00030158155350823543, 2.6580697468673755e-6, 6.239745391849833e-9};
constexpr double kQ2[] = {6.02427039364742,      3.6798356385616087,   1.3770209948908132,
                          0.21623699359449663,   0.013420400608854318, 0.00032801446468212774,
                          2.8924786474538068e-6, 6.790194080099813e-9};

}  // namespace

// The inverse normal distribution function rescaled: erfinv(x) = ndtri((x + 1) / 2) / sqrt(2).
double erfinv_f64(double x) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (x != x) return x;
  if (x == 0.0) return 0.0;
  if (x == 1.0) return kInf;
  if (x == -1.0) return -kInf;
  if (std::fabs(x) > 1.0) return std::bit_cast<double>(uint64_t{0x7FF8000000000000ull});
  const double y = (x + 1.0) * 0.5;
  if (y <= 0.0) return -kInf;
  if (y >= 1.0) return kInf;
  const bool reflected = y > 0.8646647167633873;
  const double z = reflected ? 1.0 - y : y;
  double r;
  if (z > 0.1353352832366127) {
    const double w = z - 0.5;
    const double w2 = w * w;
    r = (w + w * (w2 * polynomial(kP0, w2) / monic(kQ0, w2))) * 2.5066282746310007;
  } else {
    const double t = std::sqrt(-2.0 * std::log(z));
    const double x0 = t - std::log(t) / t;
    const double u = 1.0 / t;
    const double x1 =
        t < 8.0 ? u * polynomial(kP1, u) / monic(kQ1, u) : u * polynomial(kP2, u) / monic(kQ2, u);
    r = x0 - x1;
    if (!reflected) r = -r;
  }
  return r / 1.4142135623730951;
}

}  // namespace rz
