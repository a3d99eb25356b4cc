#include "ops/closeness.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace orlix_ops {

namespace {

using orlix::TensorData;

// The elements of `t` in row-major order (rank 0: its one element at the offset).
TensorData dense(const TensorData& t) {
  if (t.rank() != 0) return t.contiguous();
  const double v = t.storage_elements()[t.offset()];
  return TensorData::from_vec_shapevec(orlix::ShapeVec{}, std::span<const double>(&v, 1));
}

inline bool close(double a, double b, double rtol, double atol) {
  const double diff = std::fabs(a - b);
  const double scaled = std::fabs(b) * rtol;
  const double tolerance = scaled + atol;
  return diff <= tolerance;
}

}  // namespace

TensorData isclose(const TensorData& a, const TensorData& b, double rtol, double atol) {
  const TensorData da = dense(a), db = dense(b);
  const std::span<const double> av = da.as_slice(), bv = db.as_slice();
  TensorData out = TensorData::uninit(a.shape());
  const std::span<double> ov = out.mut_elements();
  for (std::size_t i = 0; i < av.size(); ++i) ov[i] = close(av[i], bv[i], rtol, atol) ? 1.0 : 0.0;
  return out;
}

bool allclose(const TensorData& a, const TensorData& b, double rtol, double atol) {
  const TensorData da = dense(a), db = dense(b);
  const std::span<const double> av = da.as_slice(), bv = db.as_slice();
  for (std::size_t i = 0; i < av.size(); ++i)
    if (!close(av[i], bv[i], rtol, atol)) return false;
  return true;
}

TensorData nan_to_num(const TensorData& input, double nan, double posinf, double neginf) {
  const TensorData d = dense(input);
  const std::span<const double> v = d.as_slice();
  TensorData out = TensorData::uninit(input.shape());
  const std::span<double> o = out.mut_elements();
  constexpr std::uint64_t kAbs = 0x7fff'ffff'ffff'ffffull;
  constexpr std::uint64_t kInfBits = 0x7ff0'0000'0000'0000ull;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[i]);
    if (std::isnan(v[i])) o[i] = nan;
    else if ((bits & kAbs) == kInfBits) o[i] = (bits >> 63) != 0 ? neginf : posinf;
    else o[i] = v[i];
  }
  return out;
}

}  // namespace orlix_ops
