// The archive reader's fuzz entry, in libFuzzer's form; driver.cpp runs it (tests/fuzz/archive/run.sh).
#include <cstddef>
#include <cstdint>

#include "fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orlix_fuzz::check_archive_input(data, size);
  return 0;
}
