#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "failure_capture.hpp"
#include "tensor/tensor_data.hpp"
#include "tensor_values.hpp"

namespace {

using orlix::Layout;
using orlix::ShapeVec;
using orlix::TensorData;

// A tensor with the given layout over a storage of `len` elements holding 0, 1, 2, ...
TensorData over_iota(ShapeVec shape, ShapeVec strides, std::uint64_t offset, std::uint64_t len) {
  TensorData base = TensorData::from_fn({len}, [](std::uint64_t i) { return double(i); });
  return TensorData(Layout(std::move(shape), std::move(strides), offset), base.storage);
}

using orlix_test::values;

struct ContiguousCase {
  const char* name;
  TensorData t;
  bool shared;
  std::vector<double> expect;
};

TEST(TensorContiguous, SharesDenseValuesAndCopiesTheRest) {
  const std::vector<ContiguousCase> cases = {
      {"dense [2, 3]", over_iota({2, 3}, {3, 1}, 0, 6), true, {0, 1, 2, 3, 4, 5}},
      {"dense with offset 2", over_iota({2, 3}, {3, 1}, 2, 8), false, {2, 3, 4, 5, 6, 7}},
      {"transposed", over_iota({3, 2}, {1, 3}, 0, 6), false, {0, 3, 1, 4, 2, 5}},
      {"extent-1 axis with odd stride", over_iota({1, 4}, {99, 1}, 0, 4), true, {0, 1, 2, 3}},
      {"trailing extent-1 axis", over_iota({4, 1}, {1, 7}, 0, 4), true, {0, 1, 2, 3}},
      {"rank 0 at offset 0", over_iota({}, {}, 0, 1), true, {0}},
      {"broadcast rows", over_iota({2, 3}, {0, 1}, 1, 4), false, {1, 2, 3, 1, 2, 3}},
      {"empty", over_iota({0, 3}, {5, 9}, 3, 1), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TensorData d = c.t.contiguous();
    EXPECT_EQ(d.storage.shares_buffer_with(c.t.storage), c.shared);
    EXPECT_EQ(d.offset(), 0u);
    EXPECT_TRUE(d.layout == Layout::contiguous(c.t.shape()) || c.shared);
    if (!c.shared) { EXPECT_EQ(d.storage.len(), c.t.numel()); }
    auto s = d.as_slice();
    EXPECT_EQ(std::vector<double>(s.begin(), s.end()), c.expect);
    TensorData db = c.t.contiguous_b();
    auto b = db.as_slice();
    EXPECT_EQ(std::vector<double>(b.begin(), b.end()), c.expect);
  }
}

TEST(TensorContiguous, Failures) {
  struct Case {
    const char* name;
    TensorData t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"rank 0 at offset 1", over_iota({}, {}, 1, 2),
       "orlix-zuna contiguous materialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank "
       "1..=6, got 0\" }"},
      {"rank 7", over_iota({1, 1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 1, 2}, 0, 4),
       "orlix-zuna contiguous materialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank "
       "1..=6, got 7\" }"},
      {"beyond the storage", over_iota({2, 3}, {1, 2}, 1, 6),
       "orlix-zuna contiguous materialization failed: StorageError { reason: \"storage length 6 does not cover "
       "layout physical offsets 1..=6\" }"},
      {"stride beyond the signed range", over_iota({2}, {std::uint64_t{1} << 63}, 0, 1),
       "orlix-zuna contiguous materialization failed: Overflow { reason: \"orlix stride exceeds isize range\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] { (void)c.t.contiguous(); }), c.text) << c.name;
    EXPECT_EQ(failure_text([&] { (void)c.t.contiguous_b(); }), c.text) << c.name;
  }
}

// Materialisation against a naive multi-index walk, over random strided layouts of every rank.
TEST(TensorContiguous, RandomLayoutsMatchTheMultiIndexReference) {
  std::mt19937_64 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t rank = 1 + trial % 6;
    ShapeVec shape, strides;
    std::uint64_t max_pos = 0;
    for (std::size_t k = 0; k < rank; ++k) {
      shape.push_back(rng() % 4);
      strides.push_back(rng() % 7);
      if (shape.back() > 0) max_pos += (shape.back() - 1) * strides.back();
    }
    const std::uint64_t offset = rng() % 5;
    TensorData t = over_iota(shape, strides, offset, offset + max_pos + 1);
    std::vector<double> expect;
    std::uint64_t count = t.numel();
    std::vector<std::uint64_t> idx(rank, 0);
    for (std::uint64_t n = 0; n < count; ++n) {
      std::uint64_t pos = offset;
      for (std::size_t k = 0; k < rank; ++k) pos += idx[k] * strides[k];
      expect.push_back(double(pos));
      for (std::size_t k = rank; k-- > 0;) {
        if (++idx[k] < shape[k]) break;
        idx[k] = 0;
      }
    }
    ASSERT_EQ(values(t), expect) << "trial " << trial;

    // The complex form copies whole 16-byte pairs in the same order.
    auto ct = orlix::ComplexTensorData::from_fn({offset + max_pos + 1}, [](std::uint64_t i) {
      return orlix::Complex64{double(i), -double(i)};
    });
    orlix::ComplexTensorData cv(Layout(shape, strides, offset), ct.storage);
    orlix::ComplexTensorData cd = cv.contiguous_complex();
    auto cs = cd.as_slice();
    ASSERT_EQ(cs.size(), expect.size());
    for (std::size_t i = 0; i < cs.size(); ++i) ASSERT_TRUE((cs[i] == orlix::Complex64{expect[i], -expect[i]}));
  }
}

TEST(TensorViews, SqueezeAndUnsqueeze) {
  TensorData t = over_iota({3, 1, 2}, {2, 5, 1}, 0, 6);
  TensorData s = t.squeeze(1);
  EXPECT_TRUE((s.shape() == ShapeVec{3, 2}));
  EXPECT_TRUE((s.strides() == ShapeVec{2, 1}));
  EXPECT_TRUE(s.storage.shares_buffer_with(t.storage));

  TensorData m = over_iota({2, 3}, {3, 1}, 4, 10);
  struct Case {
    std::size_t axis;
    ShapeVec shape;
    ShapeVec strides;
  };
  for (const Case& c : std::vector<Case>{{0, {1, 2, 3}, {3, 3, 1}}, {1, {2, 1, 3}, {3, 1, 1}}, {2, {2, 3, 1}, {3, 1, 1}}}) {
    TensorData u = m.unsqueeze(c.axis);
    EXPECT_EQ(orlix::format_list(u.shape()), orlix::format_list(c.shape)) << c.axis;
    EXPECT_EQ(orlix::format_list(u.strides()), orlix::format_list(c.strides)) << c.axis;
    EXPECT_EQ(u.offset(), 4u);
  }
  TensorData r0 = TensorData::zeros({});
  TensorData u0 = r0.unsqueeze(0);
  EXPECT_TRUE((u0.shape() == ShapeVec{1}));
  EXPECT_TRUE((u0.strides() == ShapeVec{1}));

  EXPECT_EQ(failure_text([&] { (void)t.squeeze(0); }),
            "assertion `left == right` failed: squeeze: axis 0 has size 3, expected 1\n  left: 3\n right: 1");
  EXPECT_EQ(failure_text([&] { (void)t.squeeze(3); }), "squeeze: axis 3 out of bounds for ndim 3");
  EXPECT_EQ(failure_text([&] { (void)m.unsqueeze(3); }), "unsqueeze: axis 3 out of bounds for ndim 2");
}

TEST(TensorViews, AsSlice) {
  TensorData t = over_iota({2, 3}, {3, 1}, 4, 10);
  auto s = t.as_slice();
  EXPECT_EQ(std::vector<double>(s.begin(), s.end()), (std::vector<double>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(failure_text([] { (void)over_iota({3, 2}, {1, 3}, 0, 6).as_slice(); }),
            "as_slice requires contiguous tensor");
  // A dense layout that runs past its storage is refused, never read.
  EXPECT_NE(failure_text([] { (void)over_iota({2, 3}, {3, 1}, 5, 10).as_slice(); }), "<nothing raised>");
}

TEST(TensorViews, ReshapeKeepsOffsetAndShares) {
  TensorData t = over_iota({2, 3}, {3, 1}, 4, 10);
  TensorData a = t.reshape({3, 2});
  EXPECT_TRUE((a.strides() == ShapeVec{2, 1}));
  EXPECT_EQ(a.offset(), 4u);
  EXPECT_TRUE(a.storage.shares_buffer_with(t.storage));
  TensorData b = t.reshape_slice(std::vector<std::uint64_t>{6});
  EXPECT_TRUE((b.strides() == ShapeVec{1}));
  TensorData c = over_iota({2, 1, 3}, {3, 77, 1}, 0, 6).reshape_vec({2, 1, 3});
  EXPECT_TRUE((c.strides() == ShapeVec{3, 3, 1}));
  TensorData d = over_iota({0, 3}, {3, 1}, 0, 0).reshape({3, 0});
  EXPECT_TRUE((d.strides() == ShapeVec{0, 1}));
  TensorData e = TensorData::zeros({2, 3}).reshape_array5({1, 1, 2, 1, 3});
  EXPECT_TRUE((e.strides() == ShapeVec{6, 6, 3, 3, 1}));
}

TEST(TensorViews, ReshapeFailuresInCheckOrder) {
  const char* prefix = "orlix-zuna reshape validation failed: ";
  struct Case {
    const char* name;
    TensorData t;
    ShapeVec to;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"rank-0 source", TensorData::zeros({}), {1}, "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"},
      {"rank-0 target", TensorData::zeros({1}), {}, "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"},
      {"rank-7 target", TensorData::zeros({1}), {1, 1, 1, 1, 1, 1, 1},
       "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }"},
      {"transposed", over_iota({3, 2}, {1, 3}, 0, 6), {6},
       "StorageError { reason: \"reshape requires a dense row-major layout\" }"},
      {"broadcast", over_iota({2, 3}, {0, 1}, 0, 3), {6},
       "StorageError { reason: \"reshape requires a dense row-major layout\" }"},
      {"count before density", over_iota({3, 2}, {1, 3}, 0, 6), {4}, "ShapeMismatch { lhs: [3, 2], rhs: [4] }"},
      {"count", TensorData::zeros({2, 3}), {4}, "ShapeMismatch { lhs: [2, 3], rhs: [4] }"},
      {"zero-extent source with a zero stride", over_iota({0, 3}, {0, 1}, 0, 0), {3, 0},
       "StorageError { reason: \"reshape requires a dense row-major layout\" }"},
      {"target extent 2^63", TensorData::zeros({2}), {std::uint64_t{1} << 63},
       "Overflow { reason: \"C-contiguous dimension conversion\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text([&] { (void)c.t.reshape(c.to); }), prefix + c.text) << c.name;
}

TEST(TensorViews, BroadcastTo) {
  TensorData t = over_iota({3}, {2}, 5, 10);
  TensorData b = t.broadcast_to({4, 3});
  EXPECT_TRUE((b.strides() == ShapeVec{0, 2}));
  EXPECT_EQ(b.offset(), 5u);
  EXPECT_EQ(values(b), (std::vector<double>{5, 7, 9, 5, 7, 9, 5, 7, 9, 5, 7, 9}));
  EXPECT_TRUE((over_iota({3, 1}, {1, 1}, 0, 3).broadcast_to({3, 4}).strides() == ShapeVec{1, 0}));
  EXPECT_TRUE((TensorData::zeros({}).broadcast_to({2, 0, 3}).strides() == ShapeVec{0, 0, 0}));

  const char* prefix = "orlix-zuna broadcast validation failed: ";
  EXPECT_EQ(failure_text([] { (void)TensorData::zeros({2}).broadcast_to({3}); }),
            std::string(prefix) + "IncompatibleBroadcast { from: [2], to: [3] }");
  EXPECT_EQ(failure_text([] { (void)TensorData::zeros({1}).broadcast_to({}); }),
            std::string(prefix) + "IncompatibleBroadcast { from: [1], to: [] }");
  EXPECT_EQ(failure_text([] { (void)TensorData::zeros({1}).broadcast_to({1, 1, 1, 1, 1, 1, 1}); }),
            std::string(prefix) + "StorageError { reason: \"orlix-zuna broadcast dispatch supports rank 0..=6, got 7\" }");
}

}  // namespace
