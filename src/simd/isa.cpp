#include "simd/isa.hpp"

namespace tavrel {

Isa isa() noexcept {
  static const Isa detected = isa_of(orlix::platform::detected_cpu_features());
  if (!orlix::platform::cpu_features_overridden()) [[likely]] return detected;
  return isa_of(orlix::platform::cpu_features());
}

std::vector<Isa> runnable_isas() {
  const Isa widest = isa_of(orlix::platform::detected_cpu_features());
  std::vector<Isa> out;
  for (unsigned i = 0; i <= static_cast<unsigned>(widest); ++i) out.push_back(static_cast<Isa>(i));
  return out;
}

}  // namespace tavrel
