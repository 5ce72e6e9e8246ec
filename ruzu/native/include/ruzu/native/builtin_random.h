// Pseudo-random numbers from a 32-bit state hashed by the PCG output function: seeding, uniform
// integers and floats, normal samples, geometric sampling and Poisson counts. The evaluator forms
// take the state by value and do not hand the advanced state back.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "ruzu/native/vec.h"

namespace rz {

// One PCG step and its RXS-M-XS output; `increment` is 2891336453 for the generator itself.
inline uint32_t rand_pcg(uint32_t state, uint32_t increment = 2891336453u) {
  const uint32_t b = state * 747796405u + increment;
  const uint32_t c = ((b >> ((b >> 28u) + 4u)) ^ b) * 277803737u;
  return (c >> 22u) ^ c;
}

// Replaces the state by its hash and returns it.
inline uint32_t rand_draw(uint32_t& state) {
  state = rand_pcg(state);
  return state;
}

// A uniform float in [0, 1) with 24 random bits (exact).
inline float rand_uniform(uint32_t& state) {
  return static_cast<float>(rand_draw(state) >> 8) * 0x1p-24f;
}

inline constexpr float kRandTwoPi = 6.2831855f;

inline uint32_t rand_init(int32_t seed) { return rand_pcg(static_cast<uint32_t>(seed)); }

inline uint32_t rand_init(int32_t seed, int32_t offset) {
  return rand_pcg(static_cast<uint32_t>(seed) + rand_pcg(static_cast<uint32_t>(offset)));
}

inline int32_t randi(uint32_t state) { return static_cast<int32_t>(rand_pcg(state)); }

inline uint32_t randu(uint32_t state) { return rand_pcg(state); }

// lo + (r mod (hi - lo)) in unsigned arithmetic; an empty span gives lo + r.
inline uint32_t randu(uint32_t state, uint32_t lo, uint32_t hi) {
  const uint32_t r = rand_pcg(state);
  const uint32_t span = hi - lo;
  return lo + (span == 0 ? r : r % span);
}

inline int32_t randi(uint32_t state, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(randu(state, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)));
}

inline float randf(uint32_t state) { return rand_uniform(state); }

inline float randf(uint32_t state, float lo, float hi) {
  return lo + (hi - lo) * rand_uniform(state);
}

// One Box-Muller output (the cosine branch); the offset keeps the logarithm finite.
inline float randn(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  return ::sqrtf(-2.0f * ::logf(u1 + 5.96e-8f)) * ::cosf(kRandTwoPi * u2);
}

// The first two barycentric coordinates of a uniform point in a triangle.
inline vec_t<2, float> sample_triangle(uint32_t state) {
  const float r = ::sqrtf(rand_uniform(state));
  const float u2 = rand_uniform(state);
  return vec_t<2, float>(1.0f - r, r * u2);
}

inline vec_t<2, float> sample_unit_ring(uint32_t state) {
  const float phi = kRandTwoPi * rand_uniform(state);
  return vec_t<2, float>(::cosf(phi), ::sinf(phi));
}

inline vec_t<2, float> sample_unit_disk(uint32_t state) {
  const float r = ::sqrtf(rand_uniform(state));
  const float phi = kRandTwoPi * rand_uniform(state);
  return vec_t<2, float>(r * ::cosf(phi), r * ::sinf(phi));
}

namespace detail {
// A point at polar angle acos(cos_theta) (clamped) and azimuth 2 pi u, scaled by rho (1 on a
// surface, which leaves the products exact).
inline vec_t<3, float> spherical_point(float cos_theta, float u, float rho) {
  const float clamped = cos_theta < -1.0f ? -1.0f : (cos_theta > 1.0f ? 1.0f : cos_theta);
  const float theta = ::acosf(clamped);
  const float phi = kRandTwoPi * u;
  return vec_t<3, float>(rho * ::sinf(theta) * ::cosf(phi), rho * ::sinf(theta) * ::sinf(phi),
                         rho * ::cosf(theta));
}

}  // namespace detail

inline vec_t<3, float> sample_unit_sphere_surface(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  return detail::spherical_point(1.0f - 2.0f * u1, u2, 1.0f);
}

inline vec_t<3, float> sample_unit_sphere(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  const float rho = ::powf(rand_uniform(state), 0.33333334f);
  return detail::spherical_point(1.0f - 2.0f * u1, u2, rho);
}

inline vec_t<3, float> sample_unit_hemisphere_surface(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  return detail::spherical_point(1.0f - u1, u2, 1.0f);
}

inline vec_t<3, float> sample_unit_hemisphere(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  const float rho = ::powf(rand_uniform(state), 0.33333334f);
  return detail::spherical_point(1.0f - u1, u2, rho);
}

inline vec_t<2, float> sample_unit_square(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  return vec_t<2, float>(u1 - 0.5f, u2 - 0.5f);
}

inline vec_t<3, float> sample_unit_cube(uint32_t state) {
  const float u1 = rand_uniform(state);
  const float u2 = rand_uniform(state);
  const float u3 = rand_uniform(state);
  return vec_t<3, float>(u1 - 0.5f, u2 - 0.5f, u3 - 0.5f);
}

// ln Gamma(x) by the Stirling series, shifting small arguments up to 7 first.
inline float random_lgamma(float x) {
  if (x == 1.0f || x == 2.0f) return 0.0f;
  const unsigned n = x < 7.0f ? static_cast<unsigned>(7.0f - x) : 0u;
  float x0 = x + static_cast<float>(n);
  const float x2 = (1.0f / x0) * (1.0f / x0);
  float g = -1.3924322f;
  for (float c : {0.17964438f, -0.029550653f, 0.0064102565f, -0.0019175269f, 0.0008417508f,
                  -0.0005952381f, 0.0007936508f, -0.0027777778f, 0.083333336f})
    g = g * x2 + c;
  float lg = g / x0 + 0.9189385f + (x0 - 0.5f) * ::logf(x0) - x0;
  if (x < 7.0f) {
    for (unsigned i = 0; i < n; ++i) {
      x0 = x0 - 1.0f;
      lg = lg - ::logf(x0);
    }
  }
  return lg;
}

// Transformed rejection with squeeze (PTRS) for rates of 10 and more; advances the state.
inline uint32_t random_poisson(uint32_t& state, float lam) {
  const float slam = ::sqrtf(lam);
  const float loglam = ::logf(lam);
  const float b = 0.931f + 2.53f * slam;
  const float a = -0.059f + 0.02483f * b;
  const float invalpha = 1.1239f + 1.1328f / (b - 3.4f);
  const float vr = 0.9277f - 3.6224f / (b - 2.0f);
  for (;;) {
    const float U = rand_uniform(state) - 0.5f;
    const float V = rand_uniform(state);
    const float us = 0.5f - ::fabsf(U);
    const float k = ::floorf((2.0f * a / us + b) * U + lam + 0.43f);
    if (us >= 0.07f && V <= vr) return static_cast<uint32_t>(k);
    if (k < 0.0f || (us < 0.013f && V > us)) continue;
    if (::logf(V) + ::logf(invalpha) - ::logf(a / (us * us) + b) <=
        -lam + k * loglam - random_lgamma(k + 1.0f))
      return static_cast<uint32_t>(k);
  }
}

// Rates below 10 (and negative or NaN ones) use the multiplication method.
inline uint32_t poisson(uint32_t state, float lam) {
  if (lam >= 10.0f) return random_poisson(state, lam);
  if (lam == 0.0f) return 0;
  const float L = ::expf(-lam);
  int64_t k = -1;
  float p = 1.0f;
  do {
    p = p * rand_uniform(state);
    ++k;
  } while (p > L);
  return static_cast<uint32_t>(k);
}

}  // namespace rz
