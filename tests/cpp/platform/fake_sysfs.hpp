// A throw-away directory tree standing in for /sys in topology tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orlix::testing {

class FakeSysfs {
 public:
  FakeSysfs() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orlix-sysfs-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~FakeSysfs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // Writes `text` to <root>/<relative>, creating directories on the way.
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  void node(unsigned id, const std::string& cpulist) const {
    write("devices/system/node/node" + std::to_string(id) + "/cpulist", cpulist + "\n");
  }
  void online_nodes(const std::string& list) const { write("devices/system/node/online", list + "\n"); }

  // One cache entry of one processor, as the kernel lists it.
  void cache(unsigned cpu, unsigned index, unsigned level, const std::string& size, unsigned line,
             const std::string& shared, const std::string& type = "Unified") const {
    std::string dir = "devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
    write(dir + "level", std::to_string(level) + "\n");
    write(dir + "size", size + "\n");
    write(dir + "coherency_line_size", std::to_string(line) + "\n");
    write(dir + "shared_cpu_list", shared + "\n");
    write(dir + "type", type + "\n");
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace orlix::testing
