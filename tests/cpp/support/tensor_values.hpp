// Test helpers over tensor values, shared by the tensor, ops and autograd suites.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/tensor_data.hpp"

namespace orlix_test {

// The logical elements of a tensor in row-major order, whatever its layout.
inline std::vector<double> values(const orlix::TensorData& t) {
  orlix::TensorData d = t.contiguous();  // keeps the copy alive while it is read
  auto s = d.as_slice();
  return std::vector<double>(s.begin(), s.end());
}

// The bit patterns of values, for comparisons that must hold to the bit (NaN included).
inline std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint64_t>(v[i]);
  return out;
}

// The text of an equality failure with its message and the two sides.
inline std::string eqf(const std::string& text, const std::string& l, const std::string& r) {
  return "assertion `left == right` failed: " + text + "\n  left: " + l + "\n right: " + r;
}

}  // namespace orlix_test
