#include "python/tensor/text_form.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/failure.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

constexpr std::uint64_t kSummaryThreshold = 1000;  // elements printed in full
constexpr std::uint64_t kEdgeItems = 3;            // entries kept at each end of a summarised axis

void append_float(std::string& out, double v) {
  char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) orlix::invariant_failure("failed to format a float");
  out += text;
  PyMem_Free(text);
}

struct Printer {
  const orlix::TensorData& t;
  std::span<const double> storage;
  bool summarise;
  std::string out;

  // Axis `axis` at element position `pos` (offset plus the strides of the axes already fixed).
  void axis(std::size_t d, std::uint64_t pos) {
    if (d == t.rank()) {
      if (pos >= storage.size()) orlix::invariant_failure("tensor element offset beyond its storage");
      append_float(out, storage[pos]);
      return;
    }
    const std::uint64_t n = t.shape()[d], stride = t.strides()[d];
    const bool cut = summarise && n > 2 * kEdgeItems;
    out += '[';
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      if (cut && i == kEdgeItems) {
        out += "..., ";
        i = n - kEdgeItems;
      }
      axis(d + 1, pos + i * stride);
    }
    out += ']';
  }
};

}  // namespace

std::string tensor_text(const orlix::Var& value) {
  const orlix::TensorData& t = value.data;
  // Lists are summarised by their element count, or by the count of innermost lists when there are no elements
  // (shape [2^40, 0] prints a few empty lists, not 2^40 of them).
  std::uint64_t rows = 1;
  for (std::size_t d = 0; d + 1 < t.rank() && rows <= kSummaryThreshold; ++d)
    rows *= std::min<std::uint64_t>(t.shape()[d], kSummaryThreshold + 1);
  Printer p{t, t.storage_elements(), t.numel() > kSummaryThreshold || rows > kSummaryThreshold, "Tensor("};
  p.axis(0, t.offset());
  p.out += ", shape=" + shape_text(t.shape());
  if (value.requires_grad()) p.out += ", requires_grad=True";
  p.out += ')';
  return p.out;
}

}  // namespace orlix::py
