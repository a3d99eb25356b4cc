// The layering of the libraries: a file of one component includes headers of its own component and of those
// listed before it in the build's component list (top CMakeLists.txt, ORLIX_COMPONENT_DIRS, then the Python
// module on top), never of a later one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = ORLIX_SOURCE_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The component directories of the build in layering order, lowest first, with the module on top.
std::vector<std::string> component_order(const std::string& cmake_lists) {
  std::vector<std::string> order;
  const std::regex list(R"(set\(ORLIX_COMPONENT_DIRS([^)]*)\))");
  std::smatch m;
  if (!std::regex_search(cmake_lists, m, list)) return order;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) order.push_back(w);
  order.push_back("python");
  return order;
}

// Index of the component that owns `path` (relative to src/): the longest directory of the list it lies in,
// or -1.
int component_of(const std::vector<std::string>& order, const std::string& path) {
  int best = -1;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& dir = order[i];
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/' &&
        dir.size() > best_len) {
      best = static_cast<int>(i);
      best_len = dir.size();
    }
  }
  return best;
}

// The faults of one file's text: quoted includes that name no component, or one later than the file's own.
std::vector<std::string> include_faults(const std::vector<std::string>& order, const std::string& file,
                                        const std::string& text) {
  std::vector<std::string> faults;
  const int own = component_of(order, file);
  if (own < 0) return {file + ": not inside a component directory"};
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re", std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), include); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1].str();
    const int used = component_of(order, target);
    if (used < 0) {
      faults.push_back(file + ": \"" + target + "\" names no component (includes are rooted at src/)");
    } else if (used > own) {
      faults.push_back(file + " (" + order[own] + ") includes \"" + target + "\" of the later component " +
                       order[used]);
    }
  }
  return faults;
}

TEST(Layering, TheCheckerFlagsIncludesThatReachUpOrNameNoComponent) {
  const std::vector<std::string> order = {"platform", "runtime/cadrix", "runtime/palvar", "simd", "ops"};
  EXPECT_TRUE(include_faults(order, "simd/a.cpp", "#include \"platform/cpu.hpp\"\n#include \"simd/a.hpp\"\n"
                                                 "#include <vector>\n").empty());
  EXPECT_EQ(include_faults(order, "simd/a.cpp", "#include \"ops/b.hpp\"\n").size(), 1u);
  EXPECT_EQ(include_faults(order, "runtime/cadrix/a.cpp", "  #  include \"runtime/palvar/b.hpp\"\n").size(), 1u);
  EXPECT_TRUE(include_faults(order, "runtime/palvar/a.cpp", "#include \"runtime/cadrix/b.hpp\"\n").empty());
  EXPECT_EQ(include_faults(order, "ops/a.cpp", "#include \"detail/b.hpp\"\n").size(), 1u);
  EXPECT_EQ(include_faults(order, "elsewhere/a.cpp", "").size(), 1u);
}

TEST(Layering, NoIncludeOfTheSourceTreeReachesUp) {
  const std::vector<std::string> order = component_order(read_file(kRoot / "CMakeLists.txt"));
  ASSERT_GE(order.size(), 10u) << "component list not found in " << (kRoot / "CMakeLists.txt");
  ASSERT_EQ(order.front(), "platform");
  const fs::path src = kRoot / "src";
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    ++files;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    for (auto& f : include_faults(order, rel, read_file(entry.path()))) faults.push_back(std::move(f));
  }
  EXPECT_GT(files, 100u);
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
