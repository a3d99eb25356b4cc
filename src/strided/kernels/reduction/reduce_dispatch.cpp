// Run-time choice of the axis-reduction instance by operation and rank.
#include <algorithm>

#include "strided/convert.hpp"
#include "strided/kernels/reduction/axis_reduce.hpp"

namespace zuna {

namespace {

template <std::size_t D>
Result<void> run_rank(ReduceOp op, const double* in, std::uint64_t in_len, const std::uint64_t* in_shape,
                      const std::int64_t* in_strides, std::uint64_t in_offset, std::uint64_t axis, double* out,
                      std::uint64_t out_len, const std::uint64_t* out_shape, const std::int64_t* out_strides,
                      std::uint64_t out_offset) {
  ZunaView<D> iv{in, in_len, {}};
  ZunaViewMut<D> ov{out, out_len, {}};
  std::copy_n(in_shape, D, iv.layout.shape.begin());
  std::copy_n(in_strides, D, iv.layout.strides.begin());
  iv.layout.offset = in_offset;
  std::copy_n(out_shape, D, ov.layout.shape.begin());
  std::copy_n(out_strides, D, ov.layout.strides.begin());
  ov.layout.offset = out_offset;
  switch (op) {
    case ReduceOp::Sum: return reduce_axis_kernel<ReduceOp::Sum, D>(iv, axis, ov);
    case ReduceOp::Mean: return reduce_axis_kernel<ReduceOp::Mean, D>(iv, axis, ov);
    case ReduceOp::Max: return reduce_axis_kernel<ReduceOp::Max, D>(iv, axis, ov);
    case ReduceOp::Min: return reduce_axis_kernel<ReduceOp::Min, D>(iv, axis, ov);
  }
  return ZunaError::storage_error("unknown reduction");
}

}  // namespace

Result<void> reduce_axis(ReduceOp op, std::size_t rank, const double* in, std::uint64_t in_len,
                         const std::uint64_t* in_shape, const std::int64_t* in_strides, std::uint64_t in_offset,
                         std::uint64_t axis, double* out, std::uint64_t out_len, const std::uint64_t* out_shape,
                         const std::int64_t* out_strides, std::uint64_t out_offset) {
  switch (rank) {
#define ZUNA_RANK_CASE(D) \
  case D: return run_rank<D>(op, in, in_len, in_shape, in_strides, in_offset, axis, out, out_len, out_shape, out_strides, out_offset);
    ZUNA_RANK_CASE(1)
    ZUNA_RANK_CASE(2)
    ZUNA_RANK_CASE(3)
    ZUNA_RANK_CASE(4)
    ZUNA_RANK_CASE(5)
    ZUNA_RANK_CASE(6)
#undef ZUNA_RANK_CASE
    default: return unsupported_rank(rank);
  }
}

}  // namespace zuna
