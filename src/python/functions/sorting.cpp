// sort and topk, and the Tensor methods that mirror them (mirrored.hpp). Both return a new tuple (values,
// indices); only the values take part in the gradient graph, and their node decides recording itself.
#include <cstdint>
#include <utility>
#include <vector>

#include "autograd/ops/sort/sort.hpp"
#include "python/functions/mirrored.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::Var;

Outcome<Ref> pair_result(std::pair<Var, orlix::TensorData> r) {
  ORLIX_PY_LET(values, create_py_object_Tensor(std::move(r.first)));
  ORLIX_PY_LET(indices, create_py_object_Tensor(plain_var(std::move(r.second))));
  std::vector<Ref> items;
  items.push_back(std::move(*values));
  items.push_back(std::move(*indices));
  return tuple_from_objects(std::move(items));
}

// ---- sort(input, dim=0, descending=False) -------------------------------------------------------------------

Outcome<Ref> sort_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or(1, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(descending, a.convert_or(2, false, to_bool));
  const Var& x = **input;
  return pair_result(run_unlocked([&] { return orlix_autograd::sort(x, *dim, *descending); }));
}

// ---- topk(input, k, dim=0, largest=True) --------------------------------------------------------------------

Outcome<Ref> topk_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(k, a.convert(1, to_u64));
  ORLIX_PY_LET(dim, a.convert_or(2, std::uint64_t{0}, to_u64));
  ORLIX_PY_LET(largest, a.convert_or(3, true, to_bool));
  const Var& x = **input;
  return pair_result(run_unlocked([&] { return orlix_autograd::topk(x, *k, *dim, *largest); }));
}

constexpr const char* kSortParams[] = {"input", "dim", "descending"};
constexpr const char* kTopkParams[] = {"input", "k", "dim", "largest"};

ORLIX_PY_MIRRORED(sort, kSortParams, 1, ", dim=0, descending=False",
                  "(values, indices): every row along dim sorted stably, NaN last.")
ORLIX_PY_MIRRORED(topk, kTopkParams, 2, ", k, dim=0, largest=True",
                  "(values, indices): the k largest (or smallest) values of every row along dim, in order.")

}  // namespace

PyMethodDef sorting_functions[] = {
    ORLIX_PY_MIRRORED_FUNCTION(sort, sort_body),
    ORLIX_PY_MIRRORED_FUNCTION(topk, topk_body),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tensor_sorting_methods[] = {
    ORLIX_PY_MIRRORED_METHOD(sort, sort_body),
    ORLIX_PY_MIRRORED_METHOD(topk, topk_body),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
