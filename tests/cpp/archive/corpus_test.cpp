#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_body.hpp"

namespace {

// Every input of the fuzz corpus (valid archives and the damaged ones that reached new code) keeps the fuzz
// property: refused with an archive error, or decoded, encoded and decoded again to the same tensors.
TEST(ArchiveCorpus, EveryInputKeepsTheFuzzProperty) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ORLIX_ARCHIVE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    orlix_fuzz::check_archive_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GE(count, 8u);
}

}  // namespace
