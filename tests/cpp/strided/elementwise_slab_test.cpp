// The slab chunk kernel of the unary maps (strided calls of 65,536 elements or more whose last-axis strides
// are 8 or more), which prefetches the lines of tiles ahead: every element must get the scalar function's
// bits on every block shape (partial tiles, reversed and gapped axes, chunks across a plane border) with
// everything else untouched, and with input and output in one storage the band-by-band tile order must stay,
// since elements written early are read later.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "elementwise_support.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace zuna {
namespace {

using namespace ew_test;

// Library-call functions and relu (a pure arithmetic function with vector members elsewhere).
const UnaryKernelOp kOps[] = {UnaryKernelOp::exp, UnaryKernelOp::tanh, UnaryKernelOp::sigmoid, UnaryKernelOp::gelu,
                              UnaryKernelOp::relu};

double input_value(std::uint64_t l) {
  const auto& sv = special_values();
  return sv[(l * 7 + l / 5) % sv.size()];
}

template <std::size_t D>
void check_separate(UnaryKernelOp k, const StridedSpec<D>& in_spec, const StridedSpec<D>& out_spec, const std::string& what) {
  const Placed<D> pi = place(in_spec, 5, 3);
  const Placed<D> po = place(out_spec, 2, 4);
  std::vector<double> in(pi.len, kSentinel), out(po.len, kSentinel), expected(po.len, kSentinel);
  for_each_index<D>(in_spec.shape, [&](std::uint64_t l, const std::array<std::uint64_t, D>& idx) {
    in[offset_of(pi.layout, idx)] = input_value(l);
    expected[offset_of(po.layout, idx)] = unary_scalar(k, input_value(l), 0);
  });
  auto r = unary_kernel_for<D>(k)(ZunaView<D>{in.data(), in.size(), pi.layout}, ZunaViewMut<D>{out.data(), out.size(), po.layout}, 0);
  ASSERT_TRUE(r.ok()) << what;
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(bits(out[i]), bits(expected[i])) << unary_kernel_op_name(k) << " " << what << ": storage element " << i;
}

TEST(UnarySlabKernel, SeparateStorageGivesTheScalarBitsOnEveryBlockShape) {
  // Rank 3 of 3 x 203 x 150 (78 slabs, one call; neither axis a multiple of the block edge), rank 2 of
  // 1,031 x 67, and rank 3 of 2 x 65,539 x 2 (16,386 slabs: chunked, with chunks across the plane border).
  const std::array<std::uint64_t, 3> a{3, 203, 150}, c{2, 65'539, 2};
  const std::array<std::uint64_t, 2> b{1'031, 67};
  const std::array<std::size_t, 3> mixed{1, 0, 2};  // axis 1 innermost, then 0, then 2: plane strides not ordered
  for (UnaryKernelOp k : kOps) {
    check_separate<3>(k, {a, col_major_order<3>(), 1, {}}, {a, row_major_order<3>(), 1, {}}, "transposed input");
    check_separate<3>(k, {a, row_major_order<3>(), 8, {}}, {a, col_major_order<3>(), 1, {}}, "transposed output");
    check_separate<3>(k, {a, col_major_order<3>(), 1, {true, true, false}}, {a, row_major_order<3>(), 2, {false, false, true}},
                      "reversed axes, gapped output");
    check_separate<3>(k, {a, mixed, 1, {}}, {a, col_major_order<3>(), 3, {}}, "both transposed");
    check_separate<2>(k, {b, col_major_order<2>(), 1, {}}, {b, row_major_order<2>(), 1, {}}, "rank 2, transposed input");
    check_separate<3>(k, {c, col_major_order<3>(), 1, {}}, {c, row_major_order<3>(), 1, {}}, "chunked, transposed input");
  }
}

// The tile walk of the slab kernel over one storage, reading what earlier elements wrote: bands of 8 rows
// of each plane of the last two axes, 8 x 8 tiles across the band, row by row inside a tile.
void tile_walk_in_place(UnaryKernelOp k, std::vector<double>& buf, const ZunaLayout<3>& in, const ZunaLayout<3>& out) {
  const auto& s = in.shape;
  for (std::uint64_t p = 0; p < s[0]; ++p)
    for (std::uint64_t r0 = 0; r0 < s[1]; r0 += 8)
      for (std::uint64_t c0 = 0; c0 < s[2]; c0 += 8)
        for (std::uint64_t r = r0; r < std::min(s[1], r0 + 8); ++r)
          for (std::uint64_t c = c0; c < std::min(s[2], c0 + 8); ++c) {
            const std::array<std::uint64_t, 3> idx{p, r, c};
            buf[offset_of(out, idx)] = unary_scalar(k, buf[offset_of(in, idx)], 0);
          }
}

TEST(UnarySlabKernel, OneStorageKeepsTheTileOrder) {
  // A 2 x 182 x 181 transposed view (65,884 elements) written into the same storage laid out row-major: most elements are
  // read after another element has been written over them, so any other order gives other values.
  const std::array<std::uint64_t, 3> shape{2, 182, 181};
  const Placed<3> pi = place<3>({shape, {1, 2, 0}, 1, {}}, 0, 0);
  const Placed<3> po = place<3>({shape, row_major_order<3>(), 1, {}}, 0, 0);
  ASSERT_EQ(pi.len, po.len);
  for (UnaryKernelOp k : kOps) {
    std::vector<double> buf(pi.len);
    for (std::uint64_t i = 0; i < buf.size(); ++i) buf[i] = 0.001 * static_cast<double>(i % 977) - 0.3;
    std::vector<double> expected = buf;
    tile_walk_in_place(k, expected, pi.layout, po.layout);
    auto r = unary_kernel_for<3>(k)(ZunaView<3>{buf.data(), buf.size(), pi.layout}, ZunaViewMut<3>{buf.data(), buf.size(), po.layout}, 0);
    ASSERT_TRUE(r.ok());
    for (std::size_t i = 0; i < buf.size(); ++i)
      ASSERT_EQ(bits(buf[i]), bits(expected[i])) << unary_kernel_op_name(k) << " at " << i;
  }
}

}  // namespace
}  // namespace zuna
