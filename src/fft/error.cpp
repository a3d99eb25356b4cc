#include "fft/error.hpp"

namespace ostrel {

FftError FftError::validation(std::string_view field, std::string value) {
  return FftError(Kind::Validation, std::string(field), std::move(value), "must be > 0");
}

std::string FftError::debug() const {
  return "Validation { field: \"" + field_ + "\", value: \"" + value_ + "\", constraint: \"" + constraint_ + "\" }";
}

}  // namespace ostrel
