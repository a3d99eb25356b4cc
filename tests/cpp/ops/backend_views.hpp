// Test support of the backend tests: one logical tensor laid out several ways (dense, behind an offset,
// column-major, every other storage element), so that each operation is checked on views as well as on dense
// operands, plus small builders and readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "tensor/tensor_data.hpp"
#include "tensor_values.hpp"

namespace backend_test {

using orlix::Layout;
using orlix::ShapeVec;
using orlix::TensorData;

// Storage elements outside the logical tensor hold this value, so that a stray read shows in the result.
inline constexpr double kJunk = -9999.5;

inline TensorData dense(ShapeVec shape, const std::vector<double>& v) {
  return TensorData::from_vec_shapevec(std::move(shape), std::span<const double>(v.data(), v.size()));
}

inline TensorData iota(ShapeVec shape, double start = 0, double step = 1) {
  return TensorData::from_fn(std::move(shape), [=](std::uint64_t i) { return start + step * double(i); });
}

// Row-major elements of any tensor, read through its layout.
using orlix_test::values;

inline std::vector<std::uint64_t> shape_of(const TensorData& t) {
  return std::vector<std::uint64_t>(t.shape().begin(), t.shape().end());
}

struct Variant {
  std::string name;
  TensorData t;
};

// The logical tensor (shape, row-major values `v`) as: dense; dense behind an offset of 3; column-major (axes
// stored in reverse order) behind an offset of 2; and with every stride doubled (a junk element between any two).
inline std::vector<Variant> variants(const ShapeVec& shape, const std::vector<double>& v) {
  std::vector<Variant> out;
  out.push_back({"dense", dense(shape, v)});
  const std::size_t r = shape.size();
  const std::uint64_t n = v.size();
  {
    std::vector<double> s(n + 3, kJunk);
    for (std::uint64_t i = 0; i < n; ++i) s[i + 3] = v[i];
    Layout l = Layout::contiguous(shape);
    l.offset = 3;
    out.push_back({"offset", TensorData(l, dense(ShapeVec{n + 3}, s).storage)});
  }
  if (r >= 1) {
    // Column-major: stride of axis j is the product of the extents before it.
    ShapeVec strides(r, 0);
    std::uint64_t s = 1;
    for (std::size_t j = 0; j < r; ++j) {
      strides[j] = s;
      s *= shape[j];
    }
    std::vector<double> st(n + 2, kJunk);
    Layout row = Layout::contiguous(shape);
    std::vector<std::uint64_t> idx(r, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t pos = 2;
      for (std::size_t j = 0; j < r; ++j) pos += idx[j] * strides[j];
      st[pos] = v[i];
      for (std::size_t j = r; j-- > 0;) {
        if (++idx[j] < shape[j]) break;
        idx[j] = 0;
      }
    }
    out.push_back({"column-major", TensorData(Layout(shape, strides, 2), dense(ShapeVec{n + 2}, st).storage)});
    Layout dl = Layout::contiguous(shape);
    for (std::size_t j = 0; j < r; ++j) dl.strides[j] *= 2;
    std::vector<double> sp(2 * n + 1, kJunk);
    for (std::uint64_t i = 0; i < n; ++i) sp[2 * i] = v[i];
    out.push_back({"stride-2", TensorData(dl, dense(ShapeVec{2 * n + 1}, sp).storage)});
  }
  return out;
}

}  // namespace backend_test
