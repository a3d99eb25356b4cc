// `LrScheduler`: one optimiser object and one learning-rate schedule. `step` computes the rate of the current
// step number, writes it into the optimiser and runs the optimiser's update, then advances the step number;
// `current_lr` reports the rate the next `step` will use. Schedulers come from four static methods, one per
// schedule; the class has no constructor.
#include <cstdint>

#include "optim/schedule.hpp"
#include "python/arguments.hpp"
#include "python/class_type.hpp"
#include "python/fields.hpp"
#include "python/objects.hpp"
#include "python/optim/optimizers.hpp"
#include "python/tables.hpp"

namespace orlix::py {
namespace {

struct PyLrScheduler {
  static constexpr ClassDef& kClass = lr_scheduler_class;
  orlix_optim::Schedule schedule;
  Ref optimizer;  // any object; only `step` needs it to be an optimiser
  std::uint64_t step_count = 0;
  // The optimizer may be any object, one that refers back to the scheduler included.
  static constexpr std::tuple kReferences{&PyLrScheduler::optimizer};
  static constexpr bool kBreaksCycles = true;
};

using orlix_optim::ScheduleKind;

// The four builders: arguments in signature order, every one required; after optimizer and base_lr each
// argument fills the schedule member of its name (gamma and eta_min are floats, the others unsigned integers).

Outcome<Ref> build(ScheduleKind kind, const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  Arguments<5> a(sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  orlix_optim::Schedule s;
  s.kind = kind;
  ORLIX_PY_LET(base_lr, a.convert(1, to_f64));
  s.base_lr = *base_lr;
  for (std::size_t i = 2; i < sig.count; ++i) {
    const std::string_view name = sig.params[i];
    if (name == "gamma" || name == "eta_min") {
      ORLIX_PY_LET(v, a.convert(i, to_f64));
      (name == "gamma" ? s.gamma : s.eta_min) = *v;
    } else {
      ORLIX_PY_LET(v, a.convert(i, to_u64));
      (name == "step_size" ? s.step_size : name == "t_max" ? s.t_max : s.warmup_steps) = *v;
    }
  }
  return create_py_object(PyLrScheduler{s, Ref::borrow(a.slot(0)), 0});
}

constexpr const char* kStepDecayParams[] = {"optimizer", "base_lr", "step_size", "gamma"};
constexpr const char* kCosineParams[] = {"optimizer", "base_lr", "t_max", "eta_min"};
constexpr const char* kWarmupParams[] = {"optimizer", "base_lr", "warmup_steps"};
constexpr const char* kWarmupCosineParams[] = {"optimizer", "base_lr", "warmup_steps", "t_max", "eta_min"};
constexpr FunctionSignature kStepDecay{"step_decay", kStepDecayParams, 4, 4};
constexpr FunctionSignature kCosine{"cosine_anneal", kCosineParams, 4, 4};
constexpr FunctionSignature kWarmup{"linear_warmup", kWarmupParams, 3, 3};
constexpr FunctionSignature kWarmupCosine{"warmup_cosine", kWarmupCosineParams, 5, 5};

Outcome<Ref> step_decay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build(ScheduleKind::StepDecay, kStepDecay, args, nargs, kwnames);
}
Outcome<Ref> cosine_anneal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build(ScheduleKind::CosineAnneal, kCosine, args, nargs, kwnames);
}
Outcome<Ref> linear_warmup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build(ScheduleKind::LinearWarmup, kWarmup, args, nargs, kwnames);
}
Outcome<Ref> warmup_cosine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build(ScheduleKind::WarmupCosine, kWarmupCosine, args, nargs, kwnames);
}

// A failing rate (StepDecay with step_size 0), an optimiser that is none of the five classes, and a failing
// update all leave the step number where it was.
Outcome<Ref> step(PyObject* self) {
  ORLIX_PY_LET(sched, extract_mut<PyLrScheduler>(self));
  const double rate = (*sched)->schedule.rate((*sched)->step_count);
  std::optional<Outcome<void>> stepped = step_optimizer_with_lr((*sched)->optimizer.get(), rate);
  if (!stepped) return type_error("Unsupported optimizer type");
  ORLIX_PY_TRY(std::move(*stepped));
  (*sched)->step_count += 1;
  return Ref::borrow(Py_None);
}

Outcome<Ref> current_lr(PyObject* self) {
  ORLIX_PY_LET(sched, extract_ref<PyLrScheduler>(self));
  return py_float((*sched)->schedule.rate((*sched)->step_count));
}

PyMethodDef scheduler_methods[] = {
    static_method<step_decay>("step_decay",
                              "step_decay(optimizer, base_lr, step_size, gamma)\n--\n\n"
                              "Create a scheduler using StepDecay: multiply LR by `gamma` every `step_size` steps."),
    static_method<cosine_anneal>("cosine_anneal",
                                 "cosine_anneal(optimizer, base_lr, t_max, eta_min)\n--\n\n"
                                 "Create a scheduler using CosineAnneal over `t_max` steps down to `eta_min`."),
    static_method<linear_warmup>("linear_warmup",
                                 "linear_warmup(optimizer, base_lr, warmup_steps)\n--\n\n"
                                 "Create a scheduler using LinearWarmup over `warmup_steps` steps."),
    static_method<warmup_cosine>("warmup_cosine",
                                 "warmup_cosine(optimizer, base_lr, warmup_steps, t_max, eta_min)\n--\n\n"
                                 "Create a scheduler using linear warmup followed by cosine decay."),
    noarg_method<step>("step",
                       "step($self)\n--\n\n"
                       "Advance one training step, updating the wrapped optimizer's learning rate and stepping."),
    noarg_method<current_lr>("current_lr", "current_lr($self)\n--\n\nGet the learning rate for the current step."),
    kMethodEnd,
};

PyType_Slot scheduler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyLrScheduler>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<PyLrScheduler>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_instance<PyLrScheduler>)},
    {Py_tp_methods, scheduler_methods},
    {0, nullptr},
};

}  // namespace

ClassDef lr_scheduler_class{
    "LrScheduler",
    nullptr,
    "Python-exposed compile-time learning rate scheduler wrapper.",
    static_cast<int>(sizeof(Instance<PyLrScheduler>)),
    scheduler_slots,
};

}  // namespace orlix::py
