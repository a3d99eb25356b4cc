#include "optim/schedule.hpp"

#include <algorithm>
#include <cmath>

#include "base/failure.hpp"

namespace orlix_optim {
namespace {

constexpr double kPi = 3.141592653589793;

double cosine(double base_lr, double eta_min, std::uint64_t t_max, std::uint64_t step) {
  if (t_max == 0) return eta_min;
  const double x = static_cast<double>(std::min(step, t_max));
  return eta_min + (std::cos((x * kPi) / static_cast<double>(t_max)) + 1.0) * ((base_lr - eta_min) * 0.5);
}

}  // namespace

double Schedule::rate(std::uint64_t step) const {
  switch (kind) {
    case ScheduleKind::StepDecay: {
      if (step_size == 0) orlix::invariant_failure("attempt to divide by zero");
      const auto q = static_cast<std::int32_t>(static_cast<std::uint32_t>(step / step_size));
      return base_lr * std::pow(gamma, static_cast<double>(q));
    }
    case ScheduleKind::CosineAnneal:
      return cosine(base_lr, eta_min, t_max, step);
    case ScheduleKind::LinearWarmup:
      if (warmup_steps == 0) return base_lr;
      return (base_lr * static_cast<double>(std::min(step, warmup_steps))) / static_cast<double>(warmup_steps);
    case ScheduleKind::WarmupCosine:
      if (step < warmup_steps) return (base_lr * static_cast<double>(step)) / static_cast<double>(warmup_steps);
      return cosine(base_lr, eta_min, t_max, step - warmup_steps);
  }
  orlix::invariant_failure("unknown schedule kind");
}

}  // namespace orlix_optim
