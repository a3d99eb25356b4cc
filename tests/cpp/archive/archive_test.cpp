#include "archive/state_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orlix::NamedTensorMap;
using orlix::TensorData;
using orlix_archive::StateArchiveLimits;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orlix-archive-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    orlix_archive::set_save_interrupt_hook(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir_;
};

NamedTensorMap one_tensor(double a, double b) {
  NamedTensorMap m;
  const double v[] = {a, b};
  orlix::insert_named_tensor(m, "w", TensorData::from_vec({2}, v));
  return m;
}

TEST_F(Folder, AnInterruptedSaveLeavesTheOldFileIntact) {
  const fs::path target = dir_ / "ckpt.orli";
  ASSERT_TRUE(orlix_archive::save_state_archive(one_tensor(1, 2), target.string()));
  const std::string before = read_file(target);
  // The process dies after the temporary file is complete and flushed, before the rename.
  EXPECT_EXIT(
      {
        orlix_archive::set_save_interrupt_hook([](const std::string&) -> bool { ::_exit(7); });
        (void)orlix_archive::save_state_archive(one_tensor(3, 4), target.string());
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_file(target), before);
  auto loaded = orlix_archive::load_state_archive(target.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at("w").as_slice()[1], 2.0);
}

TEST_F(Folder, AnAbandonedSaveRemovesItsTemporaryFile) {
  const fs::path target = dir_ / "ckpt.orli";
  write_file(target, "previous checkpoint");
  static std::string seen;
  orlix_archive::set_save_interrupt_hook([](const std::string& temp) {
    seen = temp;
    return false;
  });
  auto r = orlix_archive::save_state_archive(one_tensor(3, 4), target.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "Interrupted");
  EXPECT_EQ(fs::path(seen).parent_path(), dir_);  // the temporary file lived beside the target
  EXPECT_EQ(read_file(target), "previous checkpoint");
  EXPECT_EQ(entries(), std::vector<std::string>{"ckpt.orli"});
}

TEST_F(Folder, SavesReplaceRegularFilesAndSpecialFilesAlike) {
  // A regular target (its cached pages are released before the new bytes are written) and a named pipe (never
  // opened: a save must not block on it) are both replaced by the archive.
  const fs::path regular = dir_ / "ckpt.orli", pipe = dir_ / "pipe.orli";
  write_file(regular, std::string(1 << 20, 'x'));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const NamedTensorMap m = one_tensor(5, 6);
  auto bytes = orlix_archive::encode_state_archive(m);
  ASSERT_TRUE(bytes);
  const std::string expected(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (const fs::path& target : {regular, pipe}) {
    ASSERT_TRUE(orlix_archive::save_state_archive(m, target.string()));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(read_file(target), expected);
  }
}

TEST(Limits, EqualPassesOneMoreFails) {
  EXPECT_TRUE(orlix_archive::check_archive_limit("tensor rank", 64, 64));
  auto r = orlix_archive::check_archive_limit("tensor rank", 64, 65);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "InvalidData");
  EXPECT_EQ(r.error().message, "tensor rank exceed limit: limit 64, actual 65");
  const StateArchiveLimits limits;
  const std::uint64_t big[] = {1ull << 40, 1ull << 40};
  const std::uint64_t zero_first[] = {0, 1ull << 40, 1ull << 40};
  const std::uint64_t fine[] = {3, 0, 1ull << 62};
  EXPECT_EQ(orlix_archive::check_tensor_entry_limits("t", big, 0, limits).error().message,
            "tensor 't' shape product overflows usize");
  EXPECT_EQ(orlix_archive::check_tensor_entry_limits("t", zero_first, 0, limits).error().message,
            "tensor 't' shape product overflows usize");
  EXPECT_EQ(*orlix_archive::check_tensor_entry_limits("t", fine, 0, limits), 0u);
  EXPECT_EQ(*orlix_archive::check_tensor_entry_limits("t", {}, 8, limits), 1u);
  EXPECT_EQ(orlix_archive::check_tensor_name("", limits).error().message, "tensor name is empty");
}

std::string encode_error(const NamedTensorMap& m) {
  auto r = orlix_archive::encode_state_archive(m);
  return r ? std::string("ok") : r.error().message;
}

TEST(Writer, CountLimit) {
  const TensorData empty = TensorData::zeros({0});
  NamedTensorMap m;
  m.reserve(1'000'001);
  char name[16];
  for (int i = 0; i < 1'000'000; ++i) {
    std::snprintf(name, sizeof name, "%07d", i);
    m.emplace(name, empty);
  }
  auto ok = orlix_archive::encode_state_archive(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1'000'000u * (8 + 24) + 28);  // a padded shape word per tensor, an entry each, the root
  m.emplace("last", empty);
  EXPECT_EQ(encode_error(m), "tensor count exceed limit: limit 1000000, actual 1000001");
}

TEST(Writer, PayloadAggregateAndArchiveLimits) {
  // Storage is only reserved, never touched: the checks run before any element is read.
  const TensorData gib = TensorData::uninit({1ull << 27});        // exactly 1 GiB of payload
  const TensorData over = TensorData::uninit({(1ull << 27) + 1});  // 8 bytes more
  const TensorData half = TensorData::uninit({(1ull << 26) + 1});
  NamedTensorMap m;
  m.emplace("w", over);
  EXPECT_EQ(encode_error(m), "tensor payload bytes exceed limit: limit 1073741824, actual 1073741832");
  m.clear();
  m.emplace("a", half);
  m.emplace("b", half);
  EXPECT_EQ(encode_error(m), "aggregate tensor bytes exceed limit: limit 1073741824, actual 1073741840");
  m.clear();
  m.emplace("w", gib);
  EXPECT_EQ(encode_error(m), "archive bytes exceed limit: limit 1073741824, actual 1073741884");
  // Checks run in sorted name order: "A" fails before "b" would.
  m.clear();
  m.emplace("b", over);
  m.emplace("A", TensorData::zeros({1}));
  m.emplace("", TensorData::zeros({1}));
  EXPECT_EQ(encode_error(m), "tensor name is empty");
}

TEST(Reader, DecodesWhatTheWriterEncodes) {
  NamedTensorMap m = one_tensor(1.5, -2.5);
  const std::uint64_t shape7[] = {1, 2, 1, 1, 1, 1, 2};
  m.emplace("rank7", TensorData::full(shape7, 3.0));
  m.emplace("scalar", TensorData::from_vec_shapevec(orlix::ShapeVec{}, std::vector<double>{9.0}));
  auto bytes = orlix_archive::encode_state_archive(m);
  ASSERT_TRUE(bytes);
  auto back = orlix_archive::decode_state_archive(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(back->at("rank7").numel(), 4u);
  EXPECT_EQ(back->at("scalar").rank(), 0u);
  EXPECT_EQ(back->at("scalar").storage_elements()[0], 9.0);
  // Every prefix of a valid archive is refused, none crashes.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(orlix_archive::decode_state_archive(std::span<const std::byte>(bytes->data(), n)));
  }
}

}  // namespace
