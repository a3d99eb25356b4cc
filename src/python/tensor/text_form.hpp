// The text form of a Tensor (repr and str): its values as nested lists, its shape, and requires_grad=True when it
// requires gradients:
//     Tensor([[1.0, 2.0], [3.0, 4.0]], shape=[2, 2], requires_grad=True)
// Numbers print as Python's repr of a float. Above 1,000 elements every axis longer than six shows its first and
// last three entries with "..." between, so a large tensor prints in bounded text.
#pragma once

#include <string>

#include "autograd/var.hpp"

namespace orlix::py {

std::string tensor_text(const orlix::Var& value);

}  // namespace orlix::py
