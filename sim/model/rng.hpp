// Seeded random numbers of the model. Own generator and distributions so a
// seed gives the same instrument on every build.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qarn::sim::model {

inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**.
class Rng {
 public:
  explicit Rng(uint64_t seed = 1) { reseed(seed); }

  void reseed(uint64_t seed) {
    for (uint64_t& w : s_) w = splitmix64(seed);
  }

  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in (0, 1].
  double uniform_open0() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  double exponential(double mean) { return -fast_log(uniform_open0()) * mean; }

  // Natural logarithm of x in (0, 1], to about 1e-7 relative: exponent plus
  // an odd series in (m - 1) / (m + 1) for the mantissa m in [1, 2).
  static double fast_log(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m;
    std::memcpy(&m, &bits, 8);
    if (m > 1.4142135623730951) {  // keep t small: m in [0.707, 1.414)
      m *= 0.5;
      return fast_log_near1(m) + (e + 1) * 0.6931471805599453;
    }
    return fast_log_near1(m) + e * 0.6931471805599453;
  }

  // Standard normal from a table of 4097 quantiles, interpolated: one draw,
  // no transcendental call (the model draws one or more for every
  // calibration edge, at up to 16 million edges a second). The tails end at
  // 3.5 sigma, which shortens the rms by about 0.1 %.
  double normal() {
    const double* q = normal_quantiles();
    const uint64_t u = next();
    const auto i = static_cast<size_t>(u >> 52);
    const double f = static_cast<double>((u >> 20) & 0xFFFFFFFFu) * 0x1.0p-32;
    return q[i] + f * (q[i + 1] - q[i]);
  }
  // Poisson count of mean `mean` (normal approximation above 64).
  uint64_t poisson(double mean) {
    if (mean <= 0) return 0;
    if (mean > 64) {
      const double x = std::round(mean + std::sqrt(mean) * normal());
      return x > 0 ? static_cast<uint64_t>(x) : 0;
    }
    const double limit = std::exp(-mean);
    uint64_t k = 0;
    double p = uniform_open0();
    while (p > limit) {
      ++k;
      p *= uniform_open0();
    }
    return k;
  }

 private:
  static constexpr size_t kQuantiles = 4096;
  // Quantiles of the standard normal at (k + 0.5) / 4097, k = 0 .. 4096.
  static const double* normal_quantiles() {
    static const auto table = [] {
      static double q[kQuantiles + 1];
      for (size_t k = 0; k <= kQuantiles; ++k) {
        const double p = (static_cast<double>(k) + 0.5) / static_cast<double>(kQuantiles + 1);
        double lo = -10, hi = 10;  // bisection on the normal distribution function
        for (int it = 0; it < 80; ++it) {
          const double mid = 0.5 * (lo + hi);
          (0.5 * std::erfc(-mid / 1.4142135623730951) < p ? lo : hi) = mid;
        }
        q[k] = 0.5 * (lo + hi);
      }
      return q;
    }();
    return table;
  }

  static double fast_log_near1(double m) {
    const double t = (m - 1.0) / (m + 1.0), t2 = t * t;
    return 2.0 * t * (1.0 + t2 * (1.0 / 3 + t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9)))));
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4]{};
};

}  // namespace qarn::sim::model
