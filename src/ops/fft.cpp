#include "ops/fft.hpp"

#include <cstring>
#include <new>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "fft/entry.hpp"

namespace orlix_ops {
namespace {

using orlix::Complex64;
using orlix::ComplexTensorData;
using orlix::ShapeVec;
using orlix::TensorData;

void require_rank_1(const char* message, std::size_t rank) {
  if (rank != 1) orlix::equality_failure(message, std::to_string(rank), "1");
}

static_assert(sizeof(Complex64) == sizeof(ostrel::Complex64));

// A copy of the values; the vector is as long as the tensor, so one that cannot be allocated fails the call
// ("memory allocation of <bytes> bytes failed") like every buffer sized by the caller's input.
template <class T>
std::vector<T> copy_values(std::span<const T> s) {
  try {
    return std::vector<T>(s.begin(), s.end());
  } catch (const std::bad_alloc&) {
    orlix::buffer_allocation_failure(s.size() * sizeof(T));
  }
}

}  // namespace

std::vector<double> tensor_to_vec_f64(const TensorData& t) {
  const TensorData c = t.contiguous();
  return copy_values(c.as_slice());
}

std::vector<Complex64> complex_tensor_to_vec(const ComplexTensorData& t) {
  const ComplexTensorData c = t.contiguous_complex();
  return copy_values(c.as_slice());
}

ComplexTensorData fft_1d(const TensorData& input) {
  require_rank_1("fft_1d requires 1-D input", input.rank());
  const TensorData x = input.contiguous();
  const std::span<const double> values = x.as_slice();
  ComplexTensorData out = ComplexTensorData::uninit(ShapeVec(input.shape()));
  const std::span<Complex64> dst = out.mut_elements();
  // The output buffer is the transform's work buffer: the values are widened into it and transformed in place.
  auto r = ostrel::fft_1d_into(values, std::span<ostrel::Complex64>(reinterpret_cast<ostrel::Complex64*>(dst.data()), dst.size()));
  if (!r) orlix::expectation_failure("fft_1d_slice_typed requires non-zero length", r.error().debug());
  return out;
}

TensorData ifft_1d(const ComplexTensorData& input) {
  require_rank_1("ifft_1d requires 1-D input", input.rank());
  const ComplexTensorData x = input.contiguous_complex();
  const std::span<const Complex64> values = x.as_slice();
  ostrel::ComplexVec work(values.size());
  TensorData out = TensorData::uninit(ShapeVec(input.shape()));
  auto r = ostrel::ifft_1d_into(
      std::span<const ostrel::Complex64>(reinterpret_cast<const ostrel::Complex64*>(values.data()), values.size()),
      work, out.mut_elements());
  if (!r) orlix::expectation_failure("ifft_1d_slice_typed requires non-zero length", r.error().debug());
  return out;
}

TensorData complex_as_real_pairs(const ComplexTensorData& t) {
  const ComplexTensorData c = t.contiguous_complex();
  ShapeVec shape(c.shape());
  shape.push_back(2);
  const orlix::Layout l = orlix::Layout::contiguous(std::move(shape));
  return TensorData(orlix::Layout(l.shape, l.strides, 2 * c.offset()),
                    orlix::StorageRef(c.storage.storage(), 2 * c.storage.len()));
}

ComplexTensorData real_pairs_as_complex(const TensorData& t) {
  const TensorData c = t.contiguous();
  ShapeVec shape(c.shape());
  if (shape.empty() || shape.back() != 2 || c.offset() % 2 != 0) {
    orlix::invariant_failure("complex values need a dense last axis of extent 2");
  }
  shape.erase(shape.size() - 1);
  const orlix::Layout l = orlix::Layout::contiguous(std::move(shape));
  return ComplexTensorData(orlix::Layout(l.shape, l.strides, c.offset() / 2),
                           orlix::StorageRef(c.storage.storage(), c.storage.len() / 2));
}

}  // namespace orlix_ops
