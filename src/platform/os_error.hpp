// An operating-system error number, as every fallible call of the platform layer reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlix::platform {

struct OsError {
  int code = 0;  // errno value

  // Coarse class of the error, by name ("NotFound", "WouldBlock", ...; "Uncategorized" for the rest).
  std::string_view kind_name() const noexcept;
  // The system's text for the code ("Resource temporarily unavailable").
  std::string message() const;

  // The errno of the calling thread right now.
  static OsError last() noexcept;

  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace orlix::platform
