// An owned row-major matrix: the temporary of the matrix routes when an operand or the output has a layout the
// kernels do not take directly, and the copy back into such an output.
#pragma once

#include <cstdint>
#include <cstring>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace zuna::detail {

// Dense row-major buffer of rows x cols elements with its own storage, released on scope exit.
struct OwnedMatrix {
  double* data = nullptr;
  std::uint64_t count = 0;
  ZunaLayout<2> layout;

  OwnedMatrix() = default;
  OwnedMatrix(const OwnedMatrix&) = delete;
  OwnedMatrix& operator=(const OwnedMatrix&) = delete;
  ~OwnedMatrix() {
    if (data != nullptr) dwellmire::LocalAllocator::dealloc(data, count * sizeof(double), alignof(double));
  }

  // Zero-filled row-major storage of `rows` x `cols`.
  void allocate_zeroed(std::uint64_t rows, std::uint64_t cols) {
    auto l = c_contiguous_layout<2>({rows, cols});
    if (!l) orlix::invariant_failure("C-contiguous layout must construct");
    layout = *l;
    count = rows * cols;
    if (count > 0) {
      if (count > (~std::uint64_t{0}) / sizeof(double)) fail_allocation(~std::size_t{0});
      data = static_cast<double*>(dwellmire::LocalAllocator::alloc_zeroed(count * sizeof(double), alignof(double)));
      if (data == nullptr) fail_allocation(count * sizeof(double));
    }
  }

  // Row-major copy of a (validated) view's elements.
  void copy_of(const double* src, const ZunaLayout<2>& l) {
    const std::uint64_t rows = l.shape[0], cols = l.shape[1];
    auto cl = c_contiguous_layout<2>({rows, cols});
    if (!cl) orlix::invariant_failure("logical row-major materialization has matching shape and storage");
    layout = *cl;
    count = rows * cols;
    if (count == 0) return;
    data = static_cast<double*>(dwellmire::LocalAllocator::alloc(count * sizeof(double), alignof(double)));
    if (data == nullptr) fail_allocation(count * sizeof(double));
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::int64_t row = static_cast<std::int64_t>(l.offset) + static_cast<std::int64_t>(i) * l.strides[0];
      for (std::uint64_t j = 0; j < cols; ++j) {
        data[i * cols + j] = src[row + static_cast<std::int64_t>(j) * l.strides[1]];
      }
    }
  }

  MatView view() const { return MatView{data, count, layout}; }

 private:
  // The copy is as large as the caller's operand: a refusal fails the call and leaves this matrix empty (the
  // destructor then gives nothing back), so the process and the operands stay intact.
  [[noreturn]] void fail_allocation(std::size_t bytes) {
    count = 0;
    data = nullptr;
    orlix::buffer_allocation_failure(bytes);
  }

 public:
  MatViewMut view_mut() { return MatViewMut{data, count, layout}; }
};

// Copies the row-major temporary into C row by row (validated C).
inline void copy_back(const OwnedMatrix& tmp, const MatViewMut& c) {
  const std::uint64_t rows = c.layout.shape[0], cols = c.layout.shape[1];
  if (rows == 0) return;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::int64_t row =
        static_cast<std::int64_t>(c.layout.offset) + static_cast<std::int64_t>(i) * c.layout.strides[0];
    if (c.layout.strides[1] == 1) {
      if (cols > 0) std::memcpy(c.data + row, tmp.data + i * cols, cols * sizeof(double));
    } else {
      for (std::uint64_t j = 0; j < cols; ++j) {
        c.data[row + static_cast<std::int64_t>(j) * c.layout.strides[1]] = tmp.data[i * cols + j];
      }
    }
  }
}

}  // namespace zuna::detail
