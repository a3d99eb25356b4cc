// The optimiser classes (SGD, Adam, AdamW, RMSProp, AdaGrad) as seen by the rest of the module: the scheduler
// drives an optimiser object through `step_optimizer_with_lr`.
#pragma once

#include <Python.h>

#include <optional>

#include "python/outcome.hpp"

namespace orlix::py {

// When `optimizer` is an instance of one of the five optimiser classes (tested in the order SGD, Adam, AdamW,
// RMSProp, AdaGrad): takes its exclusive borrow (PanicException "Already borrowed: ..." while anything holds
// it), writes `lr` as its learning rate, runs its update (the body of its `step` method) and returns the
// update's outcome. Nothing for any other object.
std::optional<Outcome<void>> step_optimizer_with_lr(PyObject* optimizer, double lr);

}  // namespace orlix::py
