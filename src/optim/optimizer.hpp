// The five optimisers: one generic optimiser (per-parameter state tensors, settings, step number) instantiated
// with a rule per optimiser. A rule names its settings (the learning rate always first), the number of state
// tensors it keeps per parameter, and how a step turns settings and step number into the backend kernel's
// hyper-parameters (optim_kernels.hpp holds the element formulas).
//
// A step is given the parameters' current values, not copies kept from an earlier step: whatever was assigned to
// a parameter since the last step is what the step starts from. Each value is updated in place through
// copy-on-write, so the step writes into a buffer of its own and anyone sharing the old buffer keeps the old
// values; the caller installs the results. The kernel driver checks every parameter before it writes anything,
// so a step that fails leaves the values, the state tensors and the step number as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/shape_vec.hpp"
#include "ops/optim_kernels.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_optim {

using orlix::TensorData;
using orlix_ops::OptimParam;

struct SgdRule {
  static constexpr std::size_t kStates = 1;  // velocity
  using Settings = std::array<double, 2>;    // lr, momentum
  static void update(std::span<const OptimParam> params, const Settings& s, std::uint64_t) {
    orlix_ops::sgd_update(params, {.momentum = s[1], .lr = s[0]});
  }
};

struct AdagradRule {
  static constexpr std::size_t kStates = 1;  // sum of squares
  using Settings = std::array<double, 2>;    // lr, eps
  static void update(std::span<const OptimParam> params, const Settings& s, std::uint64_t) {
    orlix_ops::adagrad_update(params, {.lr = s[0], .eps = s[1]});
  }
};

struct RmspropRule {
  static constexpr std::size_t kStates = 1;  // square average
  using Settings = std::array<double, 3>;    // lr, alpha, eps
  static void update(std::span<const OptimParam> params, const Settings& s, std::uint64_t) {
    orlix_ops::rmsprop_update(params, {.alpha = s[1], .eps = s[2], .lr = s[0]});
  }
};

struct AdamRule {
  static constexpr std::size_t kStates = 2;  // first and second moment
  using Settings = std::array<double, 4>;    // lr, beta1, beta2, eps
  static void update(std::span<const OptimParam> params, const Settings& s, std::uint64_t t) {
    orlix_ops::adam_update(params, {.beta1 = s[1],
                                    .beta2 = s[2],
                                    .bc1 = orlix_ops::adam_bias_correction(s[1], t),
                                    .bc2 = orlix_ops::adam_bias_correction(s[2], t),
                                    .eps = s[3],
                                    .lr = s[0]});
  }
};

struct AdamwRule {
  static constexpr std::size_t kStates = 2;  // first and second moment
  using Settings = std::array<double, 5>;    // lr, beta1, beta2, eps, weight_decay
  static void update(std::span<const OptimParam> params, const Settings& s, std::uint64_t t) {
    orlix_ops::adamw_update(params, {.beta1 = s[1],
                                     .one_minus_beta1 = 1.0 - s[1],
                                     .beta2 = s[2],
                                     .one_minus_beta2 = 1.0 - s[2],
                                     .bc1 = orlix_ops::adam_bias_correction(s[1], t),
                                     .bc2 = orlix_ops::adam_bias_correction(s[2], t),
                                     .lr = s[0],
                                     .eps = s[3],
                                     .weight_decay = s[4]});
  }
};

// One parameter of a step: its current value, updated in place, and a view of its gradient. `entry` is the
// parameter's position in the optimiser, which selects its state tensors.
struct StepTarget {
  TensorData value;
  TensorData grad;
  std::size_t entry = 0;
};

template <class Rule>
class Optimizer {
 public:
  using Settings = typename Rule::Settings;
  static constexpr std::size_t kStates = Rule::kStates;

  // One entry per shape, its state tensors zero-filled of that shape.
  Optimizer(std::span<const orlix::ShapeVec> shapes, const Settings& settings) : settings_(settings) {
    state_.reserve(shapes.size());
    for (const orlix::ShapeVec& shape : shapes) {
      std::array<TensorData, kStates> s;
      for (TensorData& t : s) t = TensorData::zeros(shape);
      state_.push_back(std::move(s));
    }
  }

  std::size_t size() const noexcept { return state_.size(); }
  double lr() const noexcept { return settings_[0]; }
  void set_lr(double lr) noexcept { settings_[0] = lr; }
  const Settings& settings() const noexcept { return settings_; }
  // Steps taken so far; the Adam family's bias corrections use the number of the step being taken.
  std::uint64_t steps() const noexcept { return steps_; }
  const TensorData& state(std::size_t entry, std::size_t k) const { return state_.at(entry)[k]; }

  // Updates every target's value (targets name distinct entries); the step number advances only when the
  // step succeeds.
  void step(std::span<StepTarget> targets) {
    std::vector<OptimParam> params;
    params.reserve(targets.size());
    for (StepTarget& t : targets) {
      std::array<TensorData, kStates>& s = state_.at(t.entry);
      OptimParam p{&t.value, &t.grad, &s[0], nullptr};
      if constexpr (kStates == 2) p.state1 = &s[1];
      params.push_back(p);
    }
    const std::uint64_t t = steps_ + 1;
    Rule::update(params, settings_, t);
    steps_ = t;
  }

 private:
  Settings settings_;
  std::vector<std::array<TensorData, kStates>> state_;
  std::uint64_t steps_ = 0;
};

}  // namespace orlix_optim
