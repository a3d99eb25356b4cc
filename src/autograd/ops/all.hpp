// Every differentiable arithmetic and mathematical operation, for callers that use many of them.
#pragma once

#include "autograd/ops/activation/scalar_param.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/clamp_pow.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/select.hpp"
#include "autograd/ops/unary.hpp"
