// The error of the library's typed entry points.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

class FftError {
 public:
  enum class Kind { Validation };

  // `Validation` of a parameter that must be positive: the field name (copied), its value as text (taken over)
  // and the constraint "must be > 0".
  static FftError validation(std::string_view field, std::string value);

  Kind kind() const noexcept { return kind_; }
  const std::string& field() const noexcept { return field_; }
  const std::string& value() const noexcept { return value_; }
  const std::string& constraint() const noexcept { return constraint_; }

  // Validation { field: "n", value: "0", constraint: "must be > 0" }
  std::string debug() const;

 private:
  FftError(Kind kind, std::string field, std::string value, std::string constraint)
      : kind_(kind), field_(std::move(field)), value_(std::move(value)), constraint_(std::move(constraint)) {}

  Kind kind_;
  std::string field_;
  std::string value_;
  std::string constraint_;
};

}  // namespace ostrel
