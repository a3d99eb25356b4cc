// Random constructors: rand, randn, randint, bernoulli. Each call seeds its own generator from the wall clock
// and the process's count of seeded calls (nn/random.hpp); nothing survives a call. The whole call runs with the
// interpreter lock held, and the no-grad state is never read: requires_grad=True gives a zero-filled grad slot,
// also inside no_grad, and no result has a grad_fn.
#include <cstdint>
#include <string>

#include "nn/random.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix_nn::SeedSource;

Outcome<Ref> wrap(orlix::TensorData data, bool requires_grad) {
  return create_py_object_Tensor(leaf_var(std::move(data), requires_grad));
}

// ---- rand(shape, requires_grad=False), randn(shape, requires_grad=False) ------------------------------------

constexpr const char* kShapeParams[] = {"shape", "requires_grad"};
constexpr FunctionSignature kRand{"rand", kShapeParams, 2, 1};
constexpr FunctionSignature kRandn{"randn", kShapeParams, 2, 1};

template <const FunctionSignature& Sig, std::uint64_t (*Seed)(const SeedSource::Draw&),
          orlix::TensorData (*Values)(std::span<const std::uint64_t>, std::uint64_t)>
Outcome<Ref> fill_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(shape, a.convert(0, to_shape));
  ORLIX_PY_LET(rg, a.convert_or(1, false, to_bool));
  return wrap(Values(*shape, Seed(SeedSource::process().next())), *rg);
}

// ---- randint(low, high, shape, requires_grad=False) -------------------------------------------------------------

constexpr const char* kRandintParams[] = {"low", "high", "shape", "requires_grad"};
constexpr FunctionSignature kRandint{"randint", kRandintParams, 4, 3};

Outcome<Ref> randint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kRandint);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(low, a.convert(0, to_i64));
  ORLIX_PY_LET(high, a.convert(1, to_i64));
  ORLIX_PY_LET(shape, a.convert(2, to_shape));
  ORLIX_PY_LET(rg, a.convert_or(3, false, to_bool));
  if (*low >= *high)
    return value_error("randint: high (" + std::to_string(*high) + ") must be greater than low (" +
                       std::to_string(*low) + ")");
  const std::uint64_t state = orlix_nn::randint_state(SeedSource::process().next());
  return wrap(orlix_nn::integer_values(*shape, *low, *high, state), *rg);
}

// ---- bernoulli(shape, p=0.5, requires_grad=False) ---------------------------------------------------------------

constexpr const char* kBernoulliParams[] = {"shape", "p", "requires_grad"};
constexpr FunctionSignature kBernoulli{"bernoulli", kBernoulliParams, 3, 1};

Outcome<Ref> bernoulli(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kBernoulli);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(shape, a.convert(0, to_shape));
  ORLIX_PY_LET(p, a.convert_or(1, 0.5, to_f64));
  ORLIX_PY_LET(rg, a.convert_or(2, false, to_bool));
  if (!(*p >= 0.0 && *p <= 1.0)) return value_error("bernoulli: p must be in [0, 1], got " + number_text(*p));
  const std::uint64_t state = orlix_nn::bernoulli_state(SeedSource::process().next());
  return wrap(orlix_nn::bernoulli_values(*shape, *p, state), *rg);
}

}  // namespace

PyMethodDef random_functions[] = {
    fast_method<fill_function<kRand, orlix_nn::rand_seed, orlix_nn::uniform_values>>(
        "rand", "rand(shape, requires_grad=False)\n--\n\nUniform random tensor in `[0, 1)`."),
    fast_method<fill_function<kRandn, orlix_nn::randn_seed, orlix_nn::normal_values>>(
        "randn", "randn(shape, requires_grad=False)\n--\n\nA tensor of the given shape filled with standard normal samples."),
    fast_method<randint>("randint",
                         "randint(low, high, shape, requires_grad=False)\n--\n\n"
                         "Random integer tensor with values in [low, high), stored as 64-bit floats."),
    fast_method<bernoulli>("bernoulli",
                           "bernoulli(shape, p=0.5, requires_grad=False)\n--\n\n"
                           "Bernoulli random tensor: each element is 1.0 with probability `p`."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
