// Every differentiable shape, view, selection and structure operation, for callers that use many of them.
#pragma once

#include "autograd/ops/shape/cat_split_stack.hpp"
#include "autograd/ops/shape/einsum.hpp"
#include "autograd/ops/shape/index.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "autograd/ops/shape/structure.hpp"
#include "autograd/ops/shape/transform.hpp"
