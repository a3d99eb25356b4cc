#include "strided/kernels/random/normal.hpp"

#include <cmath>

#include "base/failure.hpp"

namespace zuna {

namespace {

constexpr double kR = 3.442619855899;
constexpr double kV = 0.00991256303526217;
constexpr double kTwo31 = 2147483648.0;

// Truncation toward zero into an unsigned 64-bit value, saturating: negative or NaN gives 0.
std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(x);
}

}  // namespace

ZigguratTables build_ziggurat_tables() {
  ZigguratTables t;
  t.k[0] = 1991057938;
  t.k[1] = 0;
  t.w[0] = 1.729040521542798e-9;
  t.w[127] = 1.6030947938091123e-9;
  t.f[0] = 1.0;
  t.f[127] = 0.002669629083880923;
  double d = kR;
  for (int i = 126; i >= 1; --i) {
    const double e = std::exp((d * -0.5) * d);
    const double dn = std::sqrt(-2.0 * std::log(e + kV / d));
    t.k[i + 1] = saturating_u64((dn / d) * kTwo31);
    t.f[i] = std::exp((dn * -0.5) * dn);
    t.w[i] = dn * 0x1.0p-31;
    d = dn;
  }
  return t;
}

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_ziggurat_tables();
  return tables;
}

double sample_standard_normal(XorShift64Star& rng) {
  // A zero state never leaves zero: every draw would be 0.0. Refuse it instead of returning a constant stream.
  if (rng.state == 0) orlix::invariant_failure("xorshift64* state must be non-zero");
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    const std::int32_t h = rng.next_i32();
    const std::uint32_t i = static_cast<std::uint32_t>(h) & 127u;
    const std::uint32_t a = h < 0 ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(h)) : static_cast<std::uint32_t>(h);
    if (a < t.k[i]) return static_cast<double>(h) * t.w[i];
    if (i == 0) {
      double x, y2;
      do {
        x = std::log(rng.next_uniform()) / -kR;
        const double lu = std::log(rng.next_uniform());
        y2 = -lu - lu;
      } while (!(y2 >= x * x));
      return h > 0 ? kR + x : -kR - x;
    }
    const double x = static_cast<double>(h) * t.w[i];
    const double u = rng.next_uniform();
    if (std::exp((x * -0.5) * x) > (t.f[i - 1] - t.f[i]) * u + t.f[i]) return x;
  }
}

}  // namespace zuna
