#include "ruzu/native/builtin_noise.h"

#include <cmath>
#include <limits>

#include "ruzu/native/builtin_random.h"

namespace rz {
namespace {

constexpr uint32_t kLatticePrimes[4] = {73856093u, 19349663u, 53471161u, 10000019u};
// Increments of the hash's first step that derive the second and third curl-noise seeds.
constexpr uint32_t kCurlIncrement2 = 2465118095u;
constexpr uint32_t kCurlIncrement3 = 2567442395u;

float fade(float t) { return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f); }
float fade_derivative(float t) { return 30.0f * t * t * (t * (t - 2.0f) + 1.0f); }

// floor(c) as int32, saturating; NaN gives 0.
int32_t lattice_floor(float floored) {
  if (floored != floored) return 0;
  if (floored >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (floored < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(floored);
}

// The lattice cell of a point: lower and upper coordinates and the fractions per axis.
template <unsigned D>
struct cell {
  int32_t lower[D];
  int32_t upper[D];
  float fraction[D];
};

template <unsigned D>
cell<D> cell_of(const float (&c)[D]) {
  cell<D> r;
  for (unsigned k = 0; k < D; ++k) {
    const float f = ::floorf(c[k]);
    r.lower[k] = lattice_floor(f);
    r.upper[k] = static_cast<int32_t>(static_cast<uint32_t>(r.lower[k]) + 1u);
    r.fraction[k] = c[k] - f;
  }
  return r;
}

// Truncated remainder (the sign of the dividend); a period of 0 leaves the coordinate alone.
int32_t wrap(int32_t c, int32_t period) {
  if (period == 0) return c;
  if (period == -1) return 0;
  return c % period;
}

template <unsigned D>
cell<D> periodic_cell_of(const float (&c)[D], const int32_t (&period)[D]) {
  cell<D> r = cell_of(c);
  for (unsigned k = 0; k < D; ++k) {
    r.lower[k] = wrap(r.lower[k], period[k]);
    r.upper[k] = wrap(static_cast<int32_t>(static_cast<uint32_t>(r.lower[k]) + 1u), period[k]);
  }
  return r;
}

// Hash state of a lattice point: the seed joins the product of the last coordinate only.
template <unsigned D>
uint32_t lattice_state(uint32_t seed, const int32_t (&p)[D]) {
  uint32_t h = seed + static_cast<uint32_t>(p[D - 1]) * kLatticePrimes[D - 1];
  for (unsigned k = 0; k + 1 < D; ++k) h ^= static_cast<uint32_t>(p[k]) * kLatticePrimes[k];
  return h;
}

template <unsigned D>
void lattice_gradient(uint32_t seed, const int32_t (&p)[D], float (&g)[D]) {
  uint32_t s = lattice_state(seed, p);
  if constexpr (D == 1) {
    g[0] = -1.0f + 2.0f * rand_uniform(s);
  } else {
    float len2 = 0.0f;
    for (unsigned k = 0; k < D; ++k) {
      g[k] = rand_uniform(s) - 0.5f;
      len2 = k == 0 ? g[k] * g[k] : len2 + g[k] * g[k];
    }
    if (len2 > 0.0f) {
      const float len = ::sqrtf(len2);
      for (unsigned k = 0; k < D; ++k) g[k] = g[k] / len;
    } else {
      for (unsigned k = 0; k < D; ++k) g[k] = 0.0f;
    }
  }
}

// A corner's value and its derivative along each axis.
template <unsigned D>
struct corner {
  float value;
  float grad[D];
};

// Corner c (bit k set: upper coordinate on axis k): the gradient dotted with the offset vector.
template <unsigned D>
corner<D> corner_of(uint32_t seed, const cell<D>& cl, unsigned c) {
  int32_t p[D];
  float offset[D];
  for (unsigned k = 0; k < D; ++k) {
    const bool upper = (c >> k) & 1u;
    p[k] = upper ? cl.upper[k] : cl.lower[k];
    offset[k] = upper ? cl.fraction[k] - 1.0f : cl.fraction[k];
  }
  corner<D> r;
  lattice_gradient(seed, p, r.grad);
  r.value = r.grad[0] * offset[0];
  for (unsigned k = 1; k < D; ++k) r.value = r.value + r.grad[k] * offset[k];
  return r;
}

// Interpolates the corners along x, then y, z and t; with `with_gradient` also differentiates
// the nested interpolations.
template <unsigned D>
corner<D> interpolate(uint32_t seed, const cell<D>& cl, bool with_gradient) {
  constexpr unsigned kCorners = 1u << D;
  corner<D> v[kCorners];
  for (unsigned c = 0; c < kCorners; ++c) v[c] = corner_of(seed, cl, c);
  unsigned count = kCorners;
  for (unsigned axis = 0; axis < D; ++axis) {
    const float d = cl.fraction[axis];
    const float f = fade(d);
    const float df = with_gradient ? fade_derivative(d) : 0.0f;
    count /= 2;
    for (unsigned j = 0; j < count; ++j) {
      const corner<D>& a = v[2 * j];
      const corner<D>& b = v[2 * j + 1];
      corner<D> r;
      r.value = a.value + (b.value - a.value) * f;
      if (with_gradient) {
        for (unsigned e = 0; e < D; ++e) {
          const float along = a.grad[e] + f * (b.grad[e] - a.grad[e]);
          if (e != axis) {
            r.grad[e] = along;
          } else if (D == 2 && axis == 1) {
            // The two-dimensional form adds the fade-derivative term first.
            r.grad[e] = a.grad[e] + df * (b.value - a.value) + f * (b.grad[e] - a.grad[e]);
          } else {
            r.grad[e] = along + df * (b.value - a.value);
          }
        }
      }
      v[j] = r;
    }
  }
  return v[0];
}

template <unsigned N>
void components(const vec_t<N, float>& x, float (&c)[N]) {
  for (unsigned k = 0; k < N; ++k) c[k] = x[k];
}

template <unsigned D>
float noise_at(uint32_t state, const float (&c)[D]) {
  return interpolate<D>(state, cell_of(c), false).value;
}

template <unsigned D>
float pnoise_at(uint32_t state, const float (&c)[D], const int32_t (&period)[D]) {
  return interpolate<D>(state, periodic_cell_of(c, period), false).value;
}

// The noise gradient of one octave, at frequency freq.
template <unsigned D>
corner<D> octave_gradient(uint32_t seed, const vec_t<D, float>& x, float freq) {
  float q[D];
  for (unsigned k = 0; k < D; ++k) q[k] = freq * x[k];
  return interpolate<D>(seed, cell_of(q), true);
}

template <unsigned D>
vec_t<3, float> curl_of_potentials(uint32_t state, const vec_t<D, float>& x, uint32_t octaves,
                                   float lacunarity, float gain) {
  float freq = 1.0f, amp = 1.0f;
  vec_t<3, float> S[3];
  uint32_t s = state;
  for (uint32_t o = 0; o < octaves; ++o) {
    const uint32_t s2 = rand_pcg(s, kCurlIncrement2);
    const uint32_t seeds[3] = {s, s2, rand_pcg(s2, kCurlIncrement3)};
    for (unsigned f = 0; f < 3; ++f) {
      const corner<D> g = octave_gradient(seeds[f], x, freq);
      for (unsigned k = 0; k < 3; ++k) S[f][k] = S[f][k] + amp * g.grad[k];
    }
    amp = amp * gain;
    freq = freq * lacunarity;
    s = seeds[2];
  }
  return vec_t<3, float>(S[2][1] - S[1][2], S[0][2] - S[2][0], S[1][0] - S[0][1]);
}

}  // namespace

float noise(uint32_t state, float x) {
  const float c[1] = {x};
  return noise_at(state, c);
}

float noise(uint32_t state, const vec_t<2, float>& x) {
  float c[2];
  components(x, c);
  return noise_at(state, c);
}

float noise(uint32_t state, const vec_t<3, float>& x) {
  float c[3];
  components(x, c);
  return noise_at(state, c);
}

float noise(uint32_t state, const vec_t<4, float>& x) {
  float c[4];
  components(x, c);
  return noise_at(state, c);
}

float pnoise(uint32_t state, float x, int32_t px) {
  const float c[1] = {x};
  const int32_t p[1] = {px};
  return pnoise_at(state, c, p);
}

float pnoise(uint32_t state, const vec_t<2, float>& x, int32_t px, int32_t py) {
  float c[2];
  components(x, c);
  const int32_t p[2] = {px, py};
  return pnoise_at(state, c, p);
}

float pnoise(uint32_t state, const vec_t<3, float>& x, int32_t px, int32_t py, int32_t pz) {
  float c[3];
  components(x, c);
  const int32_t p[3] = {px, py, pz};
  return pnoise_at(state, c, p);
}

float pnoise(uint32_t state, const vec_t<4, float>& x, int32_t px, int32_t py, int32_t pz,
             int32_t pt) {
  float c[4];
  components(x, c);
  const int32_t p[4] = {px, py, pz, pt};
  return pnoise_at(state, c, p);
}

vec_t<2, float> curlnoise(uint32_t state, const vec_t<2, float>& x, uint32_t octaves,
                          float lacunarity, float gain) {
  float freq = 1.0f, amp = 1.0f;
  vec_t<2, float> S;
  for (uint32_t o = 0; o < octaves; ++o) {
    const corner<2> g = octave_gradient(state, x, freq);
    for (unsigned k = 0; k < 2; ++k) S[k] = S[k] + amp * g.grad[k];
    amp = amp * gain;
    freq = freq * lacunarity;
  }
  return vec_t<2, float>(-S[1], S[0]);
}

vec_t<3, float> curlnoise(uint32_t state, const vec_t<3, float>& x, uint32_t octaves,
                          float lacunarity, float gain) {
  return curl_of_potentials(state, x, octaves, lacunarity, gain);
}

vec_t<3, float> curlnoise(uint32_t state, const vec_t<4, float>& x, uint32_t octaves,
                          float lacunarity, float gain) {
  return curl_of_potentials(state, x, octaves, lacunarity, gain);
}

}  // namespace rz
