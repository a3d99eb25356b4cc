#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "failure_capture.hpp"
#include "tensor/named_tensors.hpp"
#include "tensor/tensor_data.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;

std::vector<double> elements(const TensorData& t) {
  auto s = t.storage.as_f64();
  return std::vector<double>(s.begin(), s.end());
}

struct ShapeCase {
  const char* name;
  TensorData t;
  ShapeVec shape;
  ShapeVec strides;
  std::uint64_t len;
  std::vector<double> values;
};

TEST(TensorConstructors, ShapesStridesAndFills) {
  const double d3[] = {1, 2, 3, 4, 5, 6};
  const double one[] = {7.5};
  const std::vector<ShapeCase> cases = {
      {"zeros of []", TensorData::zeros({}), {}, {}, 1, {0.0}},
      {"zeros of [2, 0]", TensorData::zeros({2, 0}), {2, 0}, {0, 1}, 0, {}},
      {"zeros_2d", TensorData::zeros_2d(2, 2), {2, 2}, {2, 1}, 4, {0, 0, 0, 0}},
      {"zeros_5d", TensorData::zeros_5d({1, 2, 1, 1, 1}), {1, 2, 1, 1, 1}, {2, 1, 1, 1, 1}, 2, {0, 0}},
      {"scalar", TensorData::scalar(3.5), {1}, {1}, 1, {3.5}},
      {"ones_2d of (3, 0)", TensorData::ones_2d(3, 0), {3, 0}, {0, 1}, 0, {}},
      {"ones_1d", TensorData::ones_1d(3), {3}, {1}, 3, {1, 1, 1}},
      {"full", TensorData::full(std::vector<std::uint64_t>{3}, -2.0), {3}, {1}, 3, {-2, -2, -2}},
      {"from_vec [2, 3]", TensorData::from_vec({2, 3}, d3), {2, 3}, {3, 1}, 6, {1, 2, 3, 4, 5, 6}},
      {"from_vec_3d", TensorData::from_vec_3d({3, 1, 2}, d3), {3, 1, 2}, {2, 2, 1}, 6, {1, 2, 3, 4, 5, 6}},
      {"from_vec rank 0", TensorData::from_vec({}, one), {}, {}, 1, {7.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orlix::format_list(c.t.shape()), orlix::format_list(c.shape));
    EXPECT_EQ(orlix::format_list(c.t.strides()), orlix::format_list(c.strides));
    EXPECT_EQ(c.t.offset(), 0u);
    EXPECT_EQ(c.t.storage.len(), c.len);
    EXPECT_EQ(elements(c.t), c.values);
    if (c.len == 0) { EXPECT_EQ(c.t.storage.storage()->data(), nullptr); }  // no buffer for no elements
  }
}

// zeros() over a buffer just freed dirty: a reused class block, a reused pooled mapping, a fresh mapping.
TEST(TensorConstructors, ZerosAreZeroWhereverTheBufferComesFrom) {
  for (std::uint64_t n : {std::uint64_t{100}, std::uint64_t{20000}, std::uint64_t{2500000}}) {
    {
      TensorData dirty = TensorData::full(std::vector<std::uint64_t>{n}, -7.5);
      ASSERT_EQ(dirty.storage.as_f64()[n - 1], -7.5);
    }
    TensorData z = TensorData::zeros({n});
    auto v = z.storage.as_f64();
    ASSERT_EQ(v.size(), n);
    for (std::uint64_t i = 0; i < n; i += 997) ASSERT_EQ(v[i], 0.0) << n << " elements, at " << i;
    EXPECT_EQ(v[n - 1], 0.0) << n;
  }
}

TEST(TensorConstructors, FullWithNanGivesNans) {
  TensorData t = TensorData::full(std::vector<std::uint64_t>{2, 2}, std::nan(""));
  for (double v : elements(t)) EXPECT_TRUE(std::isnan(v));
}

TEST(TensorConstructors, Failures) {
  const double five[] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"5 numbers for [2, 3]", [&] { (void)TensorData::from_vec({2, 3}, five); },
       "assertion `left == right` failed: data size mismatch for shape\n  left: 6\n right: 5"},
      {"no numbers for []", [&] { (void)TensorData::from_vec({}, std::span<const double>()); },
       "assertion `left == right` failed: data size mismatch for shape\n  left: 1\n right: 0"},
      {"count beyond 64 bits", [] { (void)TensorData::zeros({std::uint64_t{1} << 32, std::uint64_t{1} << 32}); },
       "Dwellmire allocation failed in CpuStorage"},
      {"bytes beyond 2^63 - 8", [] { (void)TensorData::ones({std::uint64_t{1} << 61}); },
       "Dwellmire allocation failed in CpuStorage"},
      {"uninit beyond", [] { (void)TensorData::uninit({std::uint64_t{1} << 62, 2}); },
       "Dwellmire allocation failed in CpuStorage"},
      {"complex bytes beyond", [] { (void)orlix::ComplexTensorData::zeros({std::uint64_t{1} << 60}); },
       "Dwellmire allocation failed in CpuStorage"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.call), c.text) << c.name;
}

TEST(TensorConstructors, CloneSharesUntilWrittenThrough) {
  const double d[] = {1, 2, 3};
  TensorData a = TensorData::from_vec_1d(3, d);
  TensorData b = orlix::clone_tensor_data(a);
  EXPECT_TRUE(a.storage.shares_buffer_with(b.storage));
  EXPECT_EQ(b.as_slice()[2], 3.0);
  b.mut_elements()[2] = 30.0;
  EXPECT_EQ(a.as_slice()[2], 3.0);
  EXPECT_EQ(b.as_slice()[2], 30.0);
  EXPECT_FALSE(a.storage.shares_buffer_with(b.storage));
}

TEST(TensorConstructors, FromFnFillsInRowMajorOrder) {
  TensorData t = TensorData::from_fn({2, 2}, [](std::uint64_t i) { return double(i) * 10; });
  EXPECT_EQ(elements(t), (std::vector<double>{0, 10, 20, 30}));
}

TEST(TensorConstructors, ComplexFromVec) {
  const orlix::Complex64 d[] = {{1, 2}, {3, 4}};
  auto t = TensorData::from_vec_complex({2}, d);
  EXPECT_EQ(t.storage.len(), 2u);
  EXPECT_EQ(t.storage.storage()->size(), 32u);
  EXPECT_TRUE((t.as_slice()[1] == orlix::Complex64{3, 4}));
}

TEST(NamedTensors, SameNameTwiceKeepsTheSecondAndReleasesTheFirst) {
  orlix::NamedTensorMap map;
  TensorData first = TensorData::ones_1d(2);
  orlix::insert_named_tensor(map, "w", first);
  EXPECT_EQ(first.storage.use_count(), 2u);
  orlix::insert_named_tensor(map, std::string("w"), TensorData::zeros_1d(3));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("w").numel(), 3u);
  EXPECT_EQ(first.storage.use_count(), 1u);  // the map's reference is gone
  orlix::insert_named_tensor(map, "b", TensorData::zeros_1d(1));
  EXPECT_EQ(map.size(), 2u);
}

TEST(NamedTensors, ByteCountError) {
  orlix::IoError e = orlix::tensor_byte_count_error("layer.weight");
  EXPECT_EQ(e.kind, orlix::IoErrorKind::InvalidData);
  EXPECT_EQ(e.message, "tensor 'layer.weight' byte count overflows usize");
}

}  // namespace
