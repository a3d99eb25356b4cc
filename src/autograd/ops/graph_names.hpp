// The graph types every differentiable operation's header declares its creators and node with, brought into
// orlix_autograd once rather than by each header.
#pragma once

#include "autograd/var.hpp"

namespace orlix_autograd {

using orlix::Arc;
using orlix::GradCell;
using orlix::TensorData;
using orlix::Var;
using orlix::VarList;

}  // namespace orlix_autograd
