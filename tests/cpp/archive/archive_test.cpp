#include "archive/state_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = orlix::platform;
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
    orlix::platform::set_file_step_observer(nullptr);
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

TEST_F(Folder, SavesReplaceRegularFilesAndLeaveSpecialFilesAlone) {
  // A regular target is replaced by the archive (its cached pages are released before the new bytes are
  // written); a named pipe is refused without being opened (a save must not block on it) and stays a pipe.
  const fs::path regular = dir_ / "ckpt.orli", pipe = dir_ / "pipe.orli";
  write_file(regular, std::string(1 << 20, 'x'));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const NamedTensorMap m = one_tensor(5, 6);
  auto bytes = orlix_archive::encode_state_archive(m);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(orlix_archive::save_state_archive(m, regular.string()));
  EXPECT_TRUE(fs::is_regular_file(regular));
  EXPECT_EQ(read_file(regular), std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  auto refused = orlix_archive::save_state_archive(m, pipe.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EINVAL);
  EXPECT_EQ(refused.error().path, pipe.string());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(Folder, ASaveIntoAFolderItCannotWriteNamesTheFolder) {
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root writes into any folder, so the save runs in a child that gives up root first.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto r = orlix_archive::save_state_archive(one_tensor(1, 2), (locked / "ckpt.orli").string());
        const bool named = !r && r.error().kind == "PermissionDenied" && r.error().os_code == EACCES &&
                           r.error().path == locked.string();
        ::_exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the order in which a save reaches the storage device ----------------------------------------------------

struct Step {
  pf::FileStep step;
  std::uint64_t inode;  // of the file written or synced
  std::string path, to;
};
std::vector<Step> g_steps;

void record_step(pf::FileStep step, int fd, std::string_view path, std::string_view to) {
  struct stat st {};
  const std::uint64_t inode = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  g_steps.push_back(Step{step, inode, std::string(path), std::string(to)});
}

// The steps as lines, a run of writes as one: the file written and synced must be the one renamed over the
// target (its inode is the target's afterwards), and the rename must come from the target's folder.
std::vector<std::string> step_lines(const fs::path& target) {
  struct stat st {};
  const std::uint64_t target_inode = ::stat(target.c_str(), &st) == 0 ? st.st_ino : 0;
  const auto file = [&](const Step& s) { return s.inode == target_inode ? "the new file" : "another file"; };
  const auto from = [&](const Step& s) {
    return fs::path(s.path).parent_path() == target.parent_path() ? std::string("beside the target") : s.path;
  };
  std::vector<std::string> lines;
  for (const Step& s : g_steps) {
    std::string line;
    switch (s.step) {
      case pf::FileStep::write: line = std::string("write ") + file(s); break;
      case pf::FileStep::sync: line = std::string("sync ") + file(s); break;
      case pf::FileStep::rename: line = "rename from " + from(s) + " to " + s.to; break;
      case pf::FileStep::sync_directory: line = "sync folder " + s.path; break;
    }
    if (s.step != pf::FileStep::write || lines.empty() || line != lines.back()) lines.push_back(line);
  }
  return lines;
}

TEST_F(Folder, ASaveWritesSyncsRenamesThenSyncsTheFolder) {
  // The durable order: the new file's bytes reach the device before the rename makes them the target, and the
  // rename reaches it with the folder. For a new target, a replaced one, and one reached through a link (whose
  // file lives, and is replaced, in another folder).
  fs::create_directories(dir_ / "real");
  write_file(dir_ / "old.orli", "previous checkpoint");
  write_file(dir_ / "real" / "ckpt.orli", "previous checkpoint");
  fs::create_symlink("real/ckpt.orli", dir_ / "link.orli");
  const struct {
    const char* name;
    fs::path path, target;
  } cases[] = {
      {"new", dir_ / "new.orli", dir_ / "new.orli"},
      {"replaced", dir_ / "old.orli", dir_ / "old.orli"},
      {"through a link", dir_ / "link.orli", fs::canonical(dir_ / "real" / "ckpt.orli")},
  };
  NamedTensorMap m = one_tensor(1, 2);
  orlix::insert_named_tensor(m, "big", TensorData::zeros({1 << 18}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_steps.clear();
    pf::set_file_step_observer(&record_step);
    const bool saved = static_cast<bool>(orlix_archive::save_state_archive(m, c.path.string()));
    pf::set_file_step_observer(nullptr);
    ASSERT_TRUE(saved);
    const std::vector<std::string> expected = {
        "write the new file", "sync the new file", "rename from beside the target to " + c.target.string(),
        "sync folder " + c.target.parent_path().string()};
    EXPECT_EQ(step_lines(c.target), expected);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.orli"));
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
