// Learning-rate schedules: the rate of step number s (0 for the first step) for four kinds of schedule.
//
//   StepDecay     base_lr * pow(gamma, q), q = s / step_size (integer division) taken as a signed 32-bit integer
//   CosineAnneal  eta_min + (cos((min(s, t_max) * pi) / t_max) + 1) * ((base_lr - eta_min) * 0.5); eta_min when
//                 t_max is 0
//   LinearWarmup  (base_lr * min(s, warmup_steps)) / warmup_steps; base_lr when warmup_steps is 0
//   WarmupCosine  (base_lr * s) / warmup_steps while s < warmup_steps, then CosineAnneal of s - warmup_steps
//
// Integers meet floats through round-to-nearest conversion; each operation is rounded in the order written.
// StepDecay with a step_size of 0 fails with "attempt to divide by zero".
#pragma once

#include <cstdint>

namespace orlix_optim {

enum class ScheduleKind : std::uint8_t { StepDecay = 0, CosineAnneal = 1, LinearWarmup = 2, WarmupCosine = 3 };

struct Schedule {
  ScheduleKind kind = ScheduleKind::StepDecay;
  double base_lr = 0.0;
  std::uint64_t step_size = 0;     // StepDecay
  double gamma = 0.0;              // StepDecay
  std::uint64_t warmup_steps = 0;  // LinearWarmup, WarmupCosine
  std::uint64_t t_max = 0;         // CosineAnneal, WarmupCosine
  double eta_min = 0.0;            // CosineAnneal, WarmupCosine

  double rate(std::uint64_t step) const;
};

}  // namespace orlix_optim
