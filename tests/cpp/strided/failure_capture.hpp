// Runs a callable that must fail and returns the failure text ("<nothing raised>" when it returned).
#pragma once

#include <string>

#include "base/failure.hpp"

template <class F>
std::string failure_text(F f) {
  try {
    f();
  } catch (const orlix::InvariantFailure& e) {
    return e.message();
  }
  return "<nothing raised>";
}
