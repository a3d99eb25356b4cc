// `Embedding` and `EmbeddingBag`: learnable lookup tables of num_embeddings rows of embedding_dim values, all
// 1.0 at the start (Embedding's optional padding row 0.0). The stored sizes are what the attributes report;
// loading a state keeps the table's shape (layer.hpp), so they stay those of the table.
#include <string>

#include "base/diag.hpp"
#include "nn/embedding.hpp"
#include "nn/embeddingbag.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

struct PyEmbedding {
  static constexpr ClassDef& kClass = embedding_class;
  std::optional<std::uint64_t> padding_idx;  // its row starts at 0.0 and never receives gradient
  Ref weight;                                // [num_embeddings, embedding_dim]
  static constexpr std::tuple kReferences{&PyEmbedding::weight};
  std::uint64_t num_embeddings = 0;
  std::uint64_t embedding_dim = 0;
  static constexpr TensorField<PyEmbedding> kParameters[] = {{"weight", &PyEmbedding::weight}};
};

struct PyEmbeddingBag {
  static constexpr ClassDef& kClass = embedding_bag_class;
  std::string mode;  // "sum", "mean" or "max"
  Ref weight;        // [num_embeddings, embedding_dim]
  static constexpr std::tuple kReferences{&PyEmbeddingBag::weight};
  std::uint64_t num_embeddings = 0;
  std::uint64_t embedding_dim = 0;
  static constexpr TensorField<PyEmbeddingBag> kParameters[] = {{"weight", &PyEmbeddingBag::weight}};
};

namespace {

Outcome<Ref> table_object(orlix::TensorData table) { return new_tensor_object(orlix::Var::leaf(std::move(table), true)); }

// ---- Embedding(num_embeddings, embedding_dim, padding_idx=None) -----------------------------------------------

constexpr const char* kEmbeddingParams[] = {"num_embeddings", "embedding_dim", "padding_idx"};
constexpr FunctionSignature kEmbeddingNew{"Embedding.__new__", kEmbeddingParams, 3, 2};

Outcome<Ref> embedding_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kEmbeddingNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(count, a.convert(0, to_u64));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  ORLIX_PY_LET(padding, a.convert_optional(2, to_u64));
  ORLIX_PY_LET(weight, table_object(orlix_nn::embedding_table(*count, *dim, *padding)));
  return create_py_object(PyEmbedding{*padding, std::move(*weight), *count, *dim});
}

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kEmbeddingForward{"Embedding.forward", kInput, 1, 1};

// The row numbers are the float elements of `input` (only its value is used: indices carry no gradient). The
// output shows whatever the table holds in the padding row.
Outcome<Ref> embedding_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kEmbeddingForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyEmbedding>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const orlix::Var weight = clone_tensor((*layer)->weight);
  const std::optional<std::uint64_t> padding = (*layer)->padding_idx;
  const orlix::TensorData& indices = (*input)->data;
  return wrap_result_Tensor(run_unlocked([&] { return orlix_nn::embedding_lookup(weight, indices, padding); }));
}

PyMethodDef embedding_methods[] = {
    fast_method<embedding_forward>("forward", "forward($self, input)\n--\n\nForward pass through the Embedding layer."),
    parameters_method<PyEmbedding>("parameters($self)\n--\n\nReturn the list of learnable parameters."),
    zero_grad_method<PyEmbedding>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    state_dict_method<PyEmbedding>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyEmbedding>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef embedding_getset[] = {
    field<&PyEmbedding::num_embeddings>("num_embeddings", "Vocabulary size (number of distinct token indices)."),
    field<&PyEmbedding::embedding_dim>("embedding_dim", "Dimensionality of each embedding vector."),
    field<&PyEmbedding::padding_idx>("padding_idx", "Token index whose embedding row is forced to all-zeros."),
    field<&PyEmbedding::weight>("weight", "Learnable embedding weight table, shape `[num_embeddings, embedding_dim]`."),
    kGetSetEnd,
};

LayerSlots<PyEmbedding, embedding_new> embedding_slots(embedding_methods, embedding_getset);

// ---- EmbeddingBag(num_embeddings, embedding_dim, mode="sum") ------------------------------------------------

constexpr const char* kModeMessage = "EmbeddingBag mode must be one of: sum, mean, max";

constexpr const char* kBagParams[] = {"num_embeddings", "embedding_dim", "mode"};
constexpr FunctionSignature kBagNew{"EmbeddingBag.__new__", kBagParams, 3, 2};

Outcome<Ref> bag_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kBagNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(count, a.convert(0, to_u64));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  ORLIX_PY_LET(mode, a.convert_or(2, std::string("sum"), to_string));
  if (!orlix_nn::bag_mode(*mode)) return value_error(kModeMessage);
  ORLIX_PY_LET(weight, table_object(orlix::TensorData::ones_2d(*count, *dim)));
  return create_py_object(PyEmbeddingBag{std::move(*mode), std::move(*weight), *count, *dim});
}

// The bags of one call: the table clone, the settings, then the core with the lock released.
Outcome<Ref> run_bags(const PyEmbeddingBag& layer, const std::vector<std::uint64_t>& indices,
                      const std::optional<std::vector<std::uint64_t>>& offsets) {
  const std::optional<orlix_nn::BagMode> mode = orlix_nn::bag_mode(layer.mode);
  if (!mode) return value_error(kModeMessage);
  const orlix::Var weight = clone_tensor(layer.weight);
  const orlix_nn::EmbeddingBagShape shape{layer.num_embeddings, layer.embedding_dim};
  std::optional<std::span<const std::uint64_t>> starts;
  if (offsets) starts = std::span<const std::uint64_t>(*offsets);
  return wrap_result_Tensor(run_unlocked([&] { return orlix_nn::embedding_bag(weight, shape, *mode, indices, starts); }));
}

// The elements of a Tensor of row numbers or offsets, read in row-major order: each must be finite, not negative
// and whole (-0.0 is 0), else ValueError "EmbeddingBag.forward: <name>[<i>] must be a non-negative integer, got
// <value>". Values from 2^64 up saturate.
Outcome<std::vector<std::uint64_t>> indices_from_tensor(const orlix::Var& tensor, const char* name) {
  const orlix::TensorData dense = tensor.data.rank() == 0 ? tensor.data : tensor.data.contiguous();
  const std::span<const double> all = dense.storage_elements();
  const std::uint64_t n = dense.numel();
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = all[dense.offset() + i];
    if (!(std::isfinite(v) && v >= 0.0 && std::trunc(v) == v)) {
      std::string m = std::string("EmbeddingBag.forward: ") + name + "[" + std::to_string(i) +
                      "] must be a non-negative integer, got ";
      orlix::append_plain_f64(m, v);
      return value_error(std::move(m));
    }
    out.push_back(v >= 18446744073709551616.0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(v));
  }
  return out;
}

constexpr const char* kForwardParams[] = {"indices", "offsets"};
constexpr FunctionSignature kBagForward{"EmbeddingBag.forward", kForwardParams, 2, 1};

Outcome<Ref> bag_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kBagForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyEmbeddingBag>(self));
  ORLIX_PY_LET(indices_tensor, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(offsets_tensor, a.convert_optional(1, extract_ref_Tensor));
  ORLIX_PY_LET(indices, indices_from_tensor(**indices_tensor, "indices"));
  std::optional<std::vector<std::uint64_t>> offsets;
  if (*offsets_tensor) {
    ORLIX_PY_LET(o, indices_from_tensor(***offsets_tensor, "offsets"));
    offsets = std::move(*o);
  } else {
    // Without offsets the rank decides: one bag for a 1-D list, one bag per row of a 2-D one.
    const orlix::ShapeVec& shape = (*indices_tensor)->data.shape();
    if (shape.size() == 2) {
      offsets.emplace();
      for (std::uint64_t r = 0; r < shape[0]; ++r) offsets->push_back(r * shape[1]);
    } else if (shape.size() != 1) {
      return value_error("EmbeddingBag.forward: expected 1-D input with offsets or 2-D input without offsets, got " +
                         std::to_string(shape.size()) + "-D input");
    }
  }
  return run_bags(**layer, *indices, offsets);
}

constexpr FunctionSignature kBagLists{"EmbeddingBag.forward_with_offsets", kForwardParams, 2, 1};

Outcome<Ref> bag_forward_with_offsets(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kBagLists);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyEmbeddingBag>(self));
  ORLIX_PY_LET(indices, a.convert(0, to_u64_list));
  ORLIX_PY_LET(offsets, a.convert_optional(1, to_u64_list));
  return run_bags(**layer, *indices, *offsets);
}

PyMethodDef bag_methods[] = {
    fast_method<bag_forward>(
        "forward",
        "forward($self, indices, offsets=None)\n--\n\n"
        "Forward pass from a tensor of indices and optional bag offsets.\n\n"
        "The integer indices travel as the elements of a float tensor: they are read back, must be\n"
        "non-negative whole numbers, and are truncated to unsigned integers, then routed through the\n"
        "same tracked core as `forward_with_offsets`. Without offsets a 1-D `indices` is one bag and\n"
        "a 2-D one is one bag per row."),
    fast_method<bag_forward_with_offsets>("forward_with_offsets",
                                          "forward_with_offsets($self, indices, offsets=None)\n--\n\n"
                                          "Forward pass from flat indices and optional bag offsets."),
    parameters_method<PyEmbeddingBag>("parameters($self)\n--\n\nReturn learnable parameters."),
    zero_grad_method<PyEmbeddingBag>("zero_grad($self)\n--\n\nZero parameter gradients."),
    state_dict_method<PyEmbeddingBag>("state_dict($self)\n--\n\nThe layer's parameters and buffers by name, as a StateDict."),
    load_state_dict_method<PyEmbeddingBag>("load_state_dict($self, state_dict)\n--\n\nCopies the entries of state_dict into the layer's parameters and buffers."),
    kMethodEnd,
};

PyGetSetDef bag_getset[] = {
    field<&PyEmbeddingBag::num_embeddings>("num_embeddings", "Vocabulary size."),
    field<&PyEmbeddingBag::embedding_dim>("embedding_dim", "Embedding dimension."),
    field<&PyEmbeddingBag::mode>("mode", "Aggregation mode: `\"sum\"`, `\"mean\"`, or `\"max\"`."),
    field<&PyEmbeddingBag::weight>("weight", "Learnable embedding table, shape `[num_embeddings, embedding_dim]`."),
    kGetSetEnd,
};

LayerSlots<PyEmbeddingBag, bag_new> bag_slots(bag_methods, bag_getset);

}  // namespace

ClassDef embedding_class{
    "Embedding",
    "(num_embeddings, embedding_dim, padding_idx=None)",
    "Python-exposed Embedding layer.",
    static_cast<int>(sizeof(Instance<PyEmbedding>)),
    embedding_slots.slots,
};

ClassDef embedding_bag_class{
    "EmbeddingBag",
    "(num_embeddings, embedding_dim, mode=\"sum\")",
    "Python-exposed EmbeddingBag layer.",
    static_cast<int>(sizeof(Instance<PyEmbeddingBag>)),
    bag_slots.slots,
};

}  // namespace orlix::py
