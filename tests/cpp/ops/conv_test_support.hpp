// Helpers of the neural-network kernel tests: deterministic values, non-dense copies of tensors, element access
// by multi-index, and a bounded wait for the executor's completion counter.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/thread.hpp"
#include "runtime/palvar/global.hpp"
#include "tensor/tensor_data.hpp"
#include "tensor_values.hpp"

namespace nn_test {

using orlix::Layout;
using orlix::ShapeVec;
using orlix::TensorData;

// Deterministic values in [-1, 1) from a 64-bit linear congruential sequence.
inline TensorData random_tensor(ShapeVec shape, std::uint64_t seed) {
  std::uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return TensorData::from_fn(std::move(shape), [&s](std::uint64_t) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(static_cast<std::int64_t>(s >> 11) % 2000000) / 1000000.0 - 1.0 +
           static_cast<double>((s >> 3) & 0xff) * 1e-9;
  });
}

inline TensorData from_values(ShapeVec shape, std::vector<double> v) {
  return TensorData::from_vec_shapevec(std::move(shape), v);
}

using orlix_test::values;

// The row-major multi-index of a flat position over `ext`.
inline std::vector<std::uint64_t> unflatten(std::uint64_t flat, const std::vector<std::uint64_t>& ext) {
  std::vector<std::uint64_t> idx(ext.size());
  for (std::size_t a = ext.size(); a-- > 0;) {
    idx[a] = flat % ext[a];
    flat /= ext[a];
  }
  return idx;
}

// The shape [a, b, rest...].
inline ShapeVec shape_of(std::uint64_t a, std::uint64_t b, const std::vector<std::uint64_t>& rest) {
  ShapeVec s{a, b};
  for (std::uint64_t e : rest) s.push_back(e);
  return s;
}

// The same logical values under a column-major layout with an element offset of 3: every axis of extent 2 or
// more has a non-dense stride, so kernels must honour strides and offsets.
inline TensorData strided_copy(const TensorData& t) {
  const auto& shape = t.shape();
  const std::size_t r = shape.size();
  ShapeVec strides(r, 1);
  std::uint64_t prod = 1;
  for (std::size_t a = 0; a < r; ++a) {
    strides[a] = prod;
    prod *= shape[a];
  }
  TensorData store = TensorData::zeros_1d(prod + 3);
  TensorData view(Layout(shape, strides, 3), store.storage);
  std::vector<double> src = values(t);
  std::span<double> dst = view.storage.make_mut();
  std::vector<std::uint64_t> idx(r, 0);
  for (std::uint64_t i = 0; i < prod; ++i) {
    std::uint64_t rem = i, pos = 3;
    for (std::size_t a = r; a-- > 0;) {
      pos += (rem % shape[a]) * strides[a];
      rem /= shape[a];
    }
    dst[pos] = src[i];
  }
  return view;
}

// Element at a multi-index, through the layout.
inline double at(const TensorData& t, std::initializer_list<std::uint64_t> idx) {
  std::uint64_t pos = t.offset();
  std::size_t a = 0;
  for (std::uint64_t i : idx) pos += i * t.strides()[a++];
  return t.storage.as_f64()[pos];
}

// Bit equality of two value lists (NaN equal to NaN of the same bits).
inline void expect_bits_equal(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(got[i]) && std::isnan(want[i])) continue;
    ASSERT_EQ(got[i], want[i]) << "element " << i;
    ASSERT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "sign of element " << i;
  }
}

inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << "element " << i;
      continue;
    }
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "element " << i;
  }
}

// The executor counts a finished task after the task has counted its latch down, so the counter can trail
// the call that submitted it: wait (bounded, only to turn a hang into a failure) until it passes `before`.
// Confined to one processor, a call runs its parts on the calling thread and makes no task at all.
inline bool executor_ran_tasks_since(std::uint64_t before) {
  auto& core = palvar::global_executor_core();
  if (core.on_one_processor()) return true;
  for (int i = 0; i < 200000; ++i) {
    if (core.completed() > before) return true;
    orlix::platform::sleep_for_ns(10000);
  }
  return false;
}

inline std::uint64_t executor_completed() { return palvar::global_executor_core().completed(); }

}  // namespace nn_test
