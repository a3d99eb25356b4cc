#include <string>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "ops/detail/conv_common.hpp"
#include "ops/detail/conv_sweep_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

// Sized by the operands' rows: a refusal fails the call and leaves the rows as they were.
thread_local std::vector<double, dwellmire::BufferStdAllocator<double>> tls_row_scratch;

}  // namespace

const SweepKernels kSweepBaseline = {&sweep_member};

double* row_scratch(std::uint64_t n) {
  if (tls_row_scratch.size() < n) tls_row_scratch.resize(n);
  return tls_row_scratch.data();
}

void fail(std::string message) { orlix::invariant_failure(std::move(message)); }

void divide_by_zero() { orlix::invariant_failure("attempt to divide by zero"); }

void index_out_of_bounds(std::uint64_t len, std::uint64_t index) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

void require_rank(std::string_view op, std::string_view what, const TensorData& t, std::size_t rank) {
  if (t.rank() < rank) index_out_of_bounds(t.rank(), t.rank());
  if (t.rank() > rank)
    fail(std::string(op) + ": " + std::string(what) + " must have " + std::to_string(rank) + " axes, got " +
         std::to_string(t.rank()));
}

void require_fits(std::string_view op, std::string_view what, const TensorData& t) {
  const auto& shape = t.shape();
  const auto& strides = t.strides();
  if (t.numel() == 0) return;
  std::uint64_t last = t.offset();
  bool overflow = false;
  for (std::size_t a = 0; a < shape.size(); ++a) {
    std::uint64_t step = 0;
    overflow |= __builtin_mul_overflow(shape[a] - 1, strides[a], &step);
    overflow |= __builtin_add_overflow(last, step, &last);
  }
  if (overflow || last >= t.storage.len())
    fail(std::string(op) + ": " + std::string(what) + " layout does not fit its storage");
}

void require_eq(std::string_view text, std::uint64_t left, std::uint64_t right) {
  if (left != right) orlix::equality_failure(text, std::to_string(left), std::to_string(right));
}

void require_shape(std::string_view text, std::span<const std::uint64_t> left, std::span<const std::uint64_t> right) {
  bool same = left.size() == right.size();
  for (std::size_t a = 0; same && a < left.size(); ++a) same = left[a] == right[a];
  if (!same) orlix::equality_failure(text, orlix::format_list(left), orlix::format_list(right));
}

void require_gradient_buffers(std::string_view op, const TensorData& input, const TensorData& weight,
                              std::uint64_t cout, const TensorData* grad_input, const TensorData* grad_weight,
                              const TensorData* grad_bias) {
  const std::string name(op);
  if (grad_input != nullptr) {
    require_shape(name + ": input gradient shape", grad_input->shape().span(), input.shape().span());
    require_fits(op, "input gradient", *grad_input);
  }
  if (grad_weight != nullptr) {
    require_shape(name + ": weight gradient shape", grad_weight->shape().span(), weight.shape().span());
    require_fits(op, "weight gradient", *grad_weight);
  }
  if (grad_bias != nullptr) {
    const std::uint64_t expect[1] = {cout};
    require_shape(name + ": bias gradient shape", grad_bias->shape().span(), expect);
    require_fits(op, "bias gradient", *grad_bias);
  }
}

}  // namespace orlix_ops::nn_detail
