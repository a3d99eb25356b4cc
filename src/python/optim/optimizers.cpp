// The optimiser classes SGD, Adam, AdamW, AdaGrad and RMSProp: one generic class body over a row per class.
//
// An optimiser object holds the parameter tensors it was given (one reference each, in the given order, a
// tensor listed twice held twice), their names, and the native optimiser with its per-parameter state and its
// settings. It keeps no copy of the parameters' values: every step reads each parameter's current value and
// current gradient cell, so an assignment to `data`, a load_state_dict or an init fill made after construction
// is what the next step starts from.
//
// step (also run by LrScheduler.step):
//   1. every distinct parameter tensor that has a gradient cell is borrowed shared, and its value and a view of
//      its gradient are taken (a tensor listed twice is updated once, by its first entry);
//   2. the interpreter lock is released and the native step runs; it checks every parameter before it writes,
//      and writes each value through copy-on-write into a buffer of its own;
//   3. with the lock back, every updated tensor is borrowed exclusively, and only when all of them are free are
//      the new values installed.
// The shared borrows held through step 2 refuse concurrent writers ("Already borrowed") instead of letting
// their writes be overwritten; readers on other threads keep working. A failing step installs nothing.
#include "python/optim/optimizers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "optim/optimizer.hpp"
#include "python/arguments.hpp"
#include "python/class_type.hpp"
#include "python/fields.hpp"
#include "python/functions/clipping.hpp"
#include "python/nn/layer.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

inline constexpr double kRequired = std::numeric_limits<double>::quiet_NaN();

// ---- the class rows -----------------------------------------------------------------------------------------

struct SgdRow {
  using Rule = orlix_optim::SgdRule;
  static constexpr ClassDef& kClass = sgd_class;
  static constexpr const char* kParams[] = {"params", "lr", "momentum"};
  static constexpr double kDefaults[] = {kRequired, 0.0};  // per setting; lr is required
  static constexpr std::size_t kRequiredArgs = 2;
  static constexpr const char* kNewName = "SGD.__new__";
};
struct AdamRow {
  using Rule = orlix_optim::AdamRule;
  static constexpr ClassDef& kClass = adam_class;
  static constexpr const char* kParams[] = {"params", "lr", "beta1", "beta2", "eps"};
  static constexpr double kDefaults[] = {1e-3, 0.9, 0.999, 1e-8};
  static constexpr std::size_t kRequiredArgs = 1;
  static constexpr const char* kNewName = "Adam.__new__";
};
struct AdamwRow {
  using Rule = orlix_optim::AdamwRule;
  static constexpr ClassDef& kClass = adamw_class;
  static constexpr const char* kParams[] = {"params", "lr", "beta1", "beta2", "eps", "weight_decay"};
  static constexpr double kDefaults[] = {1e-3, 0.9, 0.999, 1e-8, 1e-2};
  static constexpr std::size_t kRequiredArgs = 1;
  static constexpr const char* kNewName = "AdamW.__new__";
};
struct AdagradRow {
  using Rule = orlix_optim::AdagradRule;
  static constexpr ClassDef& kClass = adagrad_class;
  static constexpr const char* kParams[] = {"params", "lr", "eps"};
  static constexpr double kDefaults[] = {1e-2, 1e-10};
  static constexpr std::size_t kRequiredArgs = 1;
  static constexpr const char* kNewName = "AdaGrad.__new__";
};
struct RmspropRow {
  using Rule = orlix_optim::RmspropRule;
  static constexpr ClassDef& kClass = rmsprop_class;
  static constexpr const char* kParams[] = {"params", "lr", "alpha", "eps"};
  static constexpr double kDefaults[] = {1e-2, 0.99, 1e-8};
  static constexpr std::size_t kRequiredArgs = 1;
  static constexpr const char* kNewName = "RMSProp.__new__";
};

template <class Row>
struct PyOptimizer {
  static constexpr ClassDef& kClass = Row::kClass;
  std::vector<Ref> params;
  static constexpr std::tuple kReferences{&PyOptimizer::params};
  std::vector<std::string> names;  // kept with their tensors, read by no operation
  orlix_optim::Optimizer<typename Row::Rule> core;
};

// ---- construction -------------------------------------------------------------------------------------------

struct NamedParam {
  std::string name;
  Ref tensor;
};

// One (name, tensor) pair of `params`.
Outcome<NamedParam> to_named_param(PyObject* item) {
  if (!PyTuple_Check(item)) return conversion_error(item, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(item);
  if (n != 2) return value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
  ORLIX_PY_LET(name, to_string(PyTuple_GET_ITEM(item, 0)));
  PyObject* tensor = PyTuple_GET_ITEM(item, 1);
  if (!is_tensor(tensor)) return conversion_error(tensor, "Tensor");
  return NamedParam{std::move(*name), Ref::borrow(tensor)};
}

Outcome<std::vector<NamedParam>> extract_arg_params(PyObject* o) { return to_sequence<NamedParam>(o, to_named_param); }

template <class Row>
Outcome<Ref> optimizer_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t kCount = std::size(Row::kParams);
  static constexpr FunctionSignature kSig{Row::kNewName, Row::kParams, kCount, Row::kRequiredArgs};
  Arguments<kCount> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(pairs, a.convert(0, extract_arg_params));
  typename Row::Rule::Settings settings{};
  for (std::size_t i = 1; i < kCount; ++i) {
    ORLIX_PY_LET(v, a.convert_or(i, Row::kDefaults[i - 1], to_f64));
    settings[i - 1] = *v;
  }
  std::vector<Ref> params;
  std::vector<std::string> names;
  std::vector<orlix::ShapeVec> shapes;
  params.reserve(pairs->size());
  names.reserve(pairs->size());
  shapes.reserve(pairs->size());
  for (NamedParam& p : *pairs) {
    shapes.push_back(TensorRef::momentary(p.tensor.get())->data.shape());
    params.push_back(std::move(p.tensor));
    names.push_back(std::move(p.name));
  }
  return create_py_object(PyOptimizer<Row>{std::move(params), std::move(names),
                                           orlix_optim::Optimizer<typename Row::Rule>(shapes, settings)});
}

// ---- the update ---------------------------------------------------------------------------------------------

template <class Row>
void apply_update(PyOptimizer<Row>& opt) {
  // 1. The distinct tensors with a gradient cell, borrowed shared, with their current values and gradients.
  std::vector<TensorRef> borrows;
  std::vector<orlix_optim::StepTarget> targets;
  std::vector<PyObject*> seen;
  for (std::size_t i = 0; i < opt.params.size(); ++i) {
    PyObject* object = opt.params[i].get();
    if (std::find(seen.begin(), seen.end(), object) != seen.end()) continue;
    seen.push_back(object);
    TensorRef t = TensorRef::momentary(object);
    if (!t->grad) continue;
    targets.push_back({t->data, t->grad->snapshot(), i});
    borrows.push_back(std::move(t));
  }
  // 2. The native step, without the interpreter lock.
  run_unlocked([&] { opt.core.step(targets); });
  // 3. Install the results once every tensor can be taken exclusively. The lock is held from here on, so no
  //    other Python thread reaches the tensors between the release of the shared borrows and the exclusive ones.
  std::vector<PyObject*> objects;
  objects.reserve(borrows.size());
  for (TensorRef& b : borrows) objects.push_back(b.object());
  borrows.clear();
  std::vector<TensorMut> writers;
  writers.reserve(objects.size());
  for (PyObject* o : objects) writers.push_back(TensorMut::momentary(o));
  for (std::size_t k = 0; k < writers.size(); ++k) writers[k]->data = std::move(targets[k].value);
}

template <class Row>
Outcome<Ref> step(PyObject* self) {
  ORLIX_PY_LET(opt, extract_mut<PyOptimizer<Row>>(self));
  apply_update(**opt);
  return Ref::borrow(Py_None);
}

template <class Row>
Outcome<Ref> zero_grad(PyObject* self) {
  ORLIX_PY_LET(opt, extract_mut<PyOptimizer<Row>>(self));
  for (const Ref& p : (*opt)->params) zero_tensor_grad(p);
  return Ref::borrow(Py_None);
}

// clip_grad_norm(max_norm): the 2-norm of all gradients together (each gradient counted once, elements summed in
// order without fused multiply-add), then, when it exceeds max_norm, every gradient scaled by max_norm / norm.
// Returns the norm before clipping. No epsilon and no range check: a negative max_norm clips even a zero norm.
constexpr const char* kClipParams[] = {"max_norm"};

template <class Row>
Outcome<Ref> clip_grad_norm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string kName = std::string(Row::kClass.name) + ".clip_grad_norm";
  static const FunctionSignature kSig{kName.c_str(), kClipParams, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(opt, extract_mut<PyOptimizer<Row>>(self));
  ORLIX_PY_LET(max_norm, a.convert(0, to_f64));
  std::vector<Arc<GradCell>> cells;
  for (const Ref& p : (*opt)->params) {
    Arc<GradCell> cell = grad_cell_of(p.get());
    if (cell && std::find(cells.begin(), cells.end(), cell) == cells.end()) cells.push_back(std::move(cell));
  }
  double sum = 0.0;
  for (const Arc<GradCell>& cell : cells) {
    const orlix::TensorData g = cell->snapshot();
    if (g.numel() == 0) continue;
    const orlix::TensorData d = g.rank() == 0 ? g : g.contiguous();
    if (d.rank() == 0) {
      const double x = d.storage_elements()[d.offset()];
      sum = sum + x * x;
      continue;
    }
    for (double x : d.as_slice()) sum = sum + x * x;
  }
  const double norm = std::sqrt(sum);
  if (norm > *max_norm && !cells.empty()) {
    const double factor = *max_norm / norm;
    for (const Arc<GradCell>& cell : cells) map_in_place(*cell, [factor](double x) { return x * factor; });
  }
  return py_float(norm);
}

// ---- the class tables ---------------------------------------------------------------------------------------

template <class Row>
struct OptimizerClass {
  PyMethodDef methods[4] = {
      noarg_method<step<Row>>("step", "step($self)\n--\n\nPerform a single optimization step."),
      noarg_method<zero_grad<Row>>("zero_grad", "zero_grad($self)\n--\n\nZero all parameter gradients."),
      fast_method<clip_grad_norm<Row>>("clip_grad_norm",
                                       "clip_grad_norm($self, max_norm)\n--\n\n"
                                       "Clip gradient norms across all parameters to `max_norm`."),
      kMethodEnd,
  };
  PyType_Slot slots[5] = {
      {Py_tp_new, reinterpret_cast<void*>(&new_entry<optimizer_new<Row>>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyOptimizer<Row>>)},
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<PyOptimizer<Row>>)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
};

OptimizerClass<SgdRow> sgd_tables;
OptimizerClass<AdamRow> adam_tables;
OptimizerClass<AdamwRow> adamw_tables;
OptimizerClass<AdagradRow> adagrad_tables;
OptimizerClass<RmspropRow> rmsprop_tables;

template <class Row>
std::optional<Outcome<void>> try_step_with_lr(PyObject* object, double lr) {
  if (!is_instance(object, Row::kClass)) return std::nullopt;
  auto opt = Exclusive<PyOptimizer<Row>>::momentary(object);
  opt->core.set_lr(lr);
  apply_update(*opt);
  return Outcome<void>();
}

}  // namespace

std::optional<Outcome<void>> step_optimizer_with_lr(PyObject* optimizer, double lr) {
  if (auto r = try_step_with_lr<SgdRow>(optimizer, lr)) return r;
  if (auto r = try_step_with_lr<AdamRow>(optimizer, lr)) return r;
  if (auto r = try_step_with_lr<AdamwRow>(optimizer, lr)) return r;
  if (auto r = try_step_with_lr<RmspropRow>(optimizer, lr)) return r;
  return try_step_with_lr<AdagradRow>(optimizer, lr);
}

ClassDef sgd_class{"SGD", "(params, lr, momentum=0.0)", "Python-exposed SGD optimizer.",
                   static_cast<int>(sizeof(Instance<PyOptimizer<SgdRow>>)), sgd_tables.slots};
ClassDef adam_class{"Adam", "(params, lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8)", "Python-exposed Adam optimizer.",
                    static_cast<int>(sizeof(Instance<PyOptimizer<AdamRow>>)), adam_tables.slots};
ClassDef adamw_class{"AdamW", "(params, lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8, weight_decay=1e-2)",
                     "Python-exposed AdamW optimizer.", static_cast<int>(sizeof(Instance<PyOptimizer<AdamwRow>>)),
                     adamw_tables.slots};
ClassDef adagrad_class{"AdaGrad", "(params, lr=1e-2, eps=1e-10)", "Python-exposed AdaGrad optimizer.",
                       static_cast<int>(sizeof(Instance<PyOptimizer<AdagradRow>>)), adagrad_tables.slots};
ClassDef rmsprop_class{"RMSProp", "(params, lr=1e-2, alpha=0.99, eps=1e-8)", "Python-exposed RMSProp optimizer.",
                       static_cast<int>(sizeof(Instance<PyOptimizer<RmspropRow>>)), rmsprop_tables.slots};

}  // namespace orlix::py
