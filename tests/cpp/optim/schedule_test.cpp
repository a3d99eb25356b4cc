#include "optim/schedule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/failure.hpp"

namespace {

using orlix_optim::Schedule;
using orlix_optim::ScheduleKind;

TEST(Schedule, StepDecayQuotientIsTakenAsASigned32BitInteger) {
  Schedule s{.kind = ScheduleKind::StepDecay, .base_lr = 1.0, .step_size = 1, .gamma = 2.0};
  EXPECT_EQ(s.rate(30), std::pow(2.0, 30.0));
  EXPECT_EQ(s.rate(std::uint64_t{1} << 31), std::pow(2.0, -2147483648.0));  // low 32 bits read as negative
  EXPECT_EQ(s.rate(std::uint64_t{1} << 32), 1.0);                         // low 32 bits are 0
  EXPECT_EQ(s.rate((std::uint64_t{1} << 32) + 3), 8.0);
}

TEST(Schedule, LongRunsStayAtTheirFloor) {
  Schedule c{.kind = ScheduleKind::CosineAnneal, .base_lr = 0.1, .t_max = 4, .eta_min = 0.001};
  EXPECT_EQ(c.rate(4), 0.001);
  EXPECT_EQ(c.rate(~std::uint64_t{0}), 0.001);
  Schedule w{.kind = ScheduleKind::WarmupCosine, .base_lr = 0.1, .warmup_steps = 2, .t_max = 4, .eta_min = 0.0};
  EXPECT_EQ(w.rate(~std::uint64_t{0}), 0.0);
  Schedule l{.kind = ScheduleKind::LinearWarmup, .base_lr = 0.1, .warmup_steps = 3};
  EXPECT_EQ(l.rate(~std::uint64_t{0}), (0.1 * 3.0) / 3.0);  // the product first: 0.10000000000000002
}

TEST(Schedule, StepDecayWithStepSizeZeroFails) {
  Schedule s{.kind = ScheduleKind::StepDecay, .base_lr = 1.0, .step_size = 0, .gamma = 0.5};
  try {
    (void)s.rate(0);
    FAIL() << "no failure";
  } catch (const orlix::InvariantFailure& f) {
    EXPECT_EQ(f.message(), "attempt to divide by zero");
  }
}

}  // namespace
