// A scratch working directory for a benchmark run: made under /tmp and
// entered on construction, left and removed on destruction (also when the
// run stops), so that the run's files never land in the caller's directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tvn::bench {

class scratch_dir {
 public:
  explicit scratch_dir(const std::string& name) : old_(std::filesystem::current_path()) {
    std::string tmpl = "/tmp/" + name + ".XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::current_path(dir_);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path old_, dir_;
};

}  // namespace tvn::bench
