// The recurrent cells `LSTMCell`, `GRUCell` and `RNNCell`: one class template over the native cell.
//
// The three share the payload (two weights, two optional biases, the two sizes; RNNCell adds its activation
// flag), the constructor, the attributes, `parameters` (w_ih, w_hh, b_ih, b_hh) and `zero_grad`. Their computation
// is `step` in place of `forward`: LSTMCell.step(x, h, c) returns the tuple (h_new, c_new), the other two
// step(x, h) return h_new. The cells have no state_dict or load_state_dict.
//
// `Bidirectional` runs two LSTM sequence modules of its own (one over the time-reversed input) and joins their
// hidden states per step. It exposes no parameters, so it keeps the native modules in its payload; every forward
// computes on clones of them (sharing their grad slots, which nothing reads or clears).
#include <string>
#include <tuple>

#include "autograd/ops/shape/cat_split_stack.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "nn/rnn/cells.hpp"
#include "python/nn/layer.hpp"
#include "python/tables.hpp"

namespace orlix::py {

template <class Core, ClassDef& Def>
struct PyCell {
  static constexpr ClassDef& kClass = Def;
  Ref w_ih;  // [G·hidden_size, input_size]
  Ref w_hh;  // [G·hidden_size, hidden_size]
  Ref b_ih;  // [G·hidden_size], empty with bias=False
  Ref b_hh;
  static constexpr std::tuple kReferences{&PyCell::w_ih, &PyCell::w_hh, &PyCell::b_ih, &PyCell::b_hh};
  std::uint64_t input_size = 0;
  std::uint64_t hidden_size = 0;
  bool relu = false;  // RNNCell: relu (true) or tanh; not readable from Python
  static constexpr TensorField<PyCell> kParameters[] = {
      {"w_ih", &PyCell::w_ih}, {"w_hh", &PyCell::w_hh}, {"b_ih", &PyCell::b_ih}, {"b_hh", &PyCell::b_hh}};

  // A transient cell over clones of the parameters, taken in the order w_ih, b_ih, w_hh, b_hh; its input size is
  // the weight's own second extent, its hidden size the stored one.
  Core core() const {
    Core c;
    c.input = orlix_nn::Linear{clone_tensor(w_ih), clone_optional_tensor(b_ih)};
    c.hidden = orlix_nn::Linear{clone_tensor(w_hh), clone_optional_tensor(b_hh)};
    const orlix::ShapeVec& w = c.input.weight.data.shape();
    c.input_size = w.size() > 1 ? w[1] : 0;
    c.hidden_size = hidden_size;
    if constexpr (requires { c.relu; }) c.relu = relu;
    return c;
  }
};

struct PyBidirectional {
  static constexpr ClassDef& kClass = bidirectional_class;
  orlix_nn::LSTMCore forward_direction;
  orlix_nn::LSTMCore backward_direction;
};

using PyLSTMCell = PyCell<orlix_nn::LSTMCellCore, lstm_cell_class>;
using PyGRUCell = PyCell<orlix_nn::GRUCellCore, gru_cell_class>;
using PyRNNCell = PyCell<orlix_nn::RNNCellCore, rnn_cell_class>;

namespace {

template <class Payload>
Outcome<Ref> new_cell(std::uint64_t input_size, std::uint64_t hidden_size, bool bias, bool relu) {
  using Core = decltype(std::declval<Payload>().core());
  orlix_nn::CellLinears made = orlix_nn::CellLinears::make(input_size, hidden_size, Core::kGates, bias);
  Payload cell;
  ORLIX_PY_LET(w_ih, new_tensor_object(std::move(made.input.weight)));
  ORLIX_PY_LET(w_hh, new_tensor_object(std::move(made.hidden.weight)));
  ORLIX_PY_LET(b_ih, new_optional_tensor_object(std::move(made.input.bias)));
  ORLIX_PY_LET(b_hh, new_optional_tensor_object(std::move(made.hidden.bias)));
  cell.w_ih = std::move(*w_ih);
  cell.w_hh = std::move(*w_hh);
  cell.b_ih = std::move(*b_ih);
  cell.b_hh = std::move(*b_hh);
  cell.input_size = input_size;
  cell.hidden_size = hidden_size;
  cell.relu = relu;
  return create_py_object(std::move(cell));
}

// ---- constructors ---------------------------------------------------------------------------------------------

constexpr const char* kGatedParams[] = {"input_size", "hidden_size", "bias"};

template <class Payload>
Outcome<Ref> gated_cell_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(Payload::kClass.name) + ".__new__";
  static const FunctionSignature kSig{kName.c_str(), kGatedParams, 3, 2};
  Arguments<3> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input_size, a.convert(0, to_u64));
  ORLIX_PY_LET(hidden_size, a.convert(1, to_u64));
  ORLIX_PY_LET(bias, a.convert_or(2, true, to_bool));
  return new_cell<Payload>(*input_size, *hidden_size, *bias, false);
}

constexpr const char* kRnnParams[] = {"input_size", "hidden_size", "nonlinearity", "bias"};
constexpr FunctionSignature kRnnNew{"RNNCell.__new__", kRnnParams, 4, 2};

Outcome<Ref> rnn_cell_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kRnnNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input_size, a.convert(0, to_u64));
  ORLIX_PY_LET(hidden_size, a.convert(1, to_u64));
  ORLIX_PY_LET(nonlinearity, a.convert_or(2, std::string("tanh"), to_string));
  ORLIX_PY_LET(bias, a.convert_or(3, true, to_bool));
  if (*nonlinearity != "tanh" && *nonlinearity != "relu") {
    return value_error("nonlinearity must be 'tanh' or 'relu', got '" + *nonlinearity + "'");
  }
  return new_cell<PyRNNCell>(*input_size, *hidden_size, *bias, *nonlinearity == "relu");
}

// ---- step ----------------------------------------------------------------------------------------------------

constexpr const char* kLstmStepParams[] = {"x", "h", "c"};
constexpr FunctionSignature kLstmStep{"LSTMCell.step", kLstmStepParams, 3, 3};

Outcome<Ref> lstm_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kLstmStep);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(cell, extract_ref<PyLSTMCell>(self));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(h, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(c, a.convert(2, extract_ref_Tensor));
  const orlix_nn::LSTMCellCore core = (*cell)->core();
  auto [h_next, c_next] = run_unlocked([&] { return core.forward(**x, **h, **c); });
  ORLIX_PY_LET(h_object, wrap_result_Tensor(std::move(h_next)));
  ORLIX_PY_LET(c_object, wrap_result_Tensor(std::move(c_next)));
  PyObject* pair = PyTuple_Pack(2, h_object->get(), c_object->get());
  if (pair == nullptr) return Error::fetch();
  return Ref::steal(pair);
}

constexpr const char* kStepParams[] = {"x", "h"};

template <class Payload>
Outcome<Ref> hidden_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(Payload::kClass.name) + ".step";
  static const FunctionSignature kSig{kName.c_str(), kStepParams, 2, 2};
  Arguments<2> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(cell, extract_ref<Payload>(self));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(h, a.convert(1, extract_ref_Tensor));
  const auto core = (*cell)->core();
  return wrap_result_Tensor(run_unlocked([&] { return core.forward(**x, **h); }));
}

// ---- Bidirectional(input_size, hidden_size) --------------------------------------------------------------------

constexpr const char* kBidirectionalParams[] = {"input_size", "hidden_size"};
constexpr FunctionSignature kBidirectionalNew{"Bidirectional.__new__", kBidirectionalParams, 2, 2};

Outcome<Ref> bidirectional_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kBidirectionalNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input_size, a.convert(0, to_u64));
  ORLIX_PY_LET(hidden_size, a.convert(1, to_u64));
  orlix_nn::LSTMCore fw = orlix_nn::LSTMCore::make(*input_size, *hidden_size);
  orlix_nn::LSTMCore bw = orlix_nn::LSTMCore::make(*input_size, *hidden_size);
  return create_py_object(PyBidirectional{std::move(fw), std::move(bw)});
}

constexpr const char* kInputParam[] = {"input"};
constexpr FunctionSignature kBidirectionalForward{"Bidirectional.forward", kInputParam, 1, 1};

// y[n, t, :H] is the forward state after x[n, 0..t], y[n, t, H:] the backward state after x[n, T-1..t].
Outcome<Ref> bidirectional_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kBidirectionalForward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<PyBidirectional>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const PyBidirectional modules = **layer;  // clones: the Vars share storage and grad slots
  const orlix::Var& x = **input;
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix::Var fw = modules.forward_direction.forward(x);
    const orlix::Var bw = modules.backward_direction.forward(orlix_autograd::flip(x, 1));
    const orlix::Var halves[] = {fw, orlix_autograd::flip(bw, 1)};
    return orlix_autograd::cat(std::span<const orlix::Var>(halves), 2);
  }));
}

PyMethodDef bidirectional_methods[] = {
    fast_method<bidirectional_forward>(
        "forward", "forward($self, input)\n--\n\nForward: `x [N, T, D_in]` \xe2\x86\x92 `[N, T, 2*D_hidden]`."),
    kMethodEnd,
};

PyType_Slot bidirectional_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<bidirectional_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyBidirectional>)},
    {Py_tp_methods, bidirectional_methods},
    {0, nullptr},
};

// ---- tables --------------------------------------------------------------------------------------------------

// The four weight attributes; `rows` is the gate multiple of hidden_size in the docs ("4*", "3*" or "").
#define ORLIX_PY_CELL_FIELDS(Payload, rows)                                                                  \
  field<&Payload::w_ih>("w_ih", "Input-hidden weight matrix, shape `[" rows "hidden_size, input_size]`."),   \
      field<&Payload::w_hh>("w_hh", "Hidden-hidden weight matrix, shape `[" rows "hidden_size, hidden_size]`."), \
      field<&Payload::b_ih>("b_ih", "Optional input-hidden bias, shape `[" rows "hidden_size]`."),           \
      field<&Payload::b_hh>("b_hh", "Optional hidden-hidden bias, shape `[" rows "hidden_size]`."), kGetSetEnd

PyMethodDef lstm_methods[] = {
    fast_method<lstm_step>("step",
                           "step($self, x, h, c)\n--\n\nSingle-step forward: `(x, h, c) \xe2\x86\x92 (h_new, c_new)`."),
    parameters_method<PyLSTMCell>(
        "parameters($self)\n--\n\nReturn the list of learnable parameters (w_ih, w_hh, b_ih, b_hh)."),
    zero_grad_method<PyLSTMCell>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    kMethodEnd,
};
PyGetSetDef lstm_getset[] = {ORLIX_PY_CELL_FIELDS(PyLSTMCell, "4*")};
LayerSlots<PyLSTMCell, gated_cell_new<PyLSTMCell>> lstm_slots(lstm_methods, lstm_getset);

PyMethodDef gru_methods[] = {
    fast_method<hidden_step<PyGRUCell>>("step",
                                        "step($self, x, h)\n--\n\nSingle-step forward: `(x, h) \xe2\x86\x92 h_new`."),
    parameters_method<PyGRUCell>(
        "parameters($self)\n--\n\nReturn the list of learnable parameters (w_ih, w_hh, b_ih, b_hh)."),
    zero_grad_method<PyGRUCell>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    kMethodEnd,
};
PyGetSetDef gru_getset[] = {ORLIX_PY_CELL_FIELDS(PyGRUCell, "3*")};
LayerSlots<PyGRUCell, gated_cell_new<PyGRUCell>> gru_slots(gru_methods, gru_getset);

PyMethodDef rnn_methods[] = {
    fast_method<hidden_step<PyRNNCell>>("step", "step($self, x, h)\n--\n\nSingle-step forward: `(x, h) -> h_new`."),
    parameters_method<PyRNNCell>("parameters($self)\n--\n\nLearnable parameters (w_ih, w_hh, b_ih, b_hh)."),
    zero_grad_method<PyRNNCell>("zero_grad($self)\n--\n\nZero the gradients of all parameters."),
    kMethodEnd,
};
PyGetSetDef rnn_getset[] = {ORLIX_PY_CELL_FIELDS(PyRNNCell, "")};
LayerSlots<PyRNNCell, rnn_cell_new> rnn_slots(rnn_methods, rnn_getset);

#undef ORLIX_PY_CELL_FIELDS

}  // namespace

ClassDef lstm_cell_class{
    "LSTMCell",
    "(input_size, hidden_size, bias=True)",
    "Python-exposed LSTM cell.\n"
    "\n"
    "```python\n"
    "cell = pyorlix.LSTMCell(input_size=8, hidden_size=16)\n"
    "h_new, c_new = cell.step(x, h, c)\n"
    "```",
    static_cast<int>(sizeof(Instance<PyLSTMCell>)),
    lstm_slots.slots,
};

ClassDef bidirectional_class{
    "Bidirectional",
    "(input_size, hidden_size)",
    "Python-exposed Bidirectional RNN wrapper.\n\nWraps a sequence module and runs it forward + backward (time-reversed),\n"
    "concatenating outputs to `[batch, seq, 2*hidden]`.",
    static_cast<int>(sizeof(Instance<PyBidirectional>)),
    bidirectional_slots,
};

ClassDef gru_cell_class{
    "GRUCell",
    "(input_size, hidden_size, bias=True)",
    "Python-exposed GRU cell.",
    static_cast<int>(sizeof(Instance<PyGRUCell>)),
    gru_slots.slots,
};

ClassDef rnn_cell_class{
    "RNNCell",
    "(input_size, hidden_size, nonlinearity=\"tanh\", bias=True)",
    "Python-exposed vanilla RNN cell.\n"
    "\n"
    "```python\n"
    "cell = pyorlix.RNNCell(input_size=8, hidden_size=16, nonlinearity=\"tanh\")\n"
    "h_new = cell.step(x, h)\n"
    "```",
    static_cast<int>(sizeof(Instance<PyRNNCell>)),
    rnn_slots.slots,
};

}  // namespace orlix::py
