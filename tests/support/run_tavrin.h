// Runs the built tavrin executable in a fresh temporary copy of a fixture
// directory and collects what it printed, its exit status and its files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tvn::test {

// The whole text of a file ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A result file's text without the lines that carry the time of writing
// (its closing " end of file " line), for comparing the results of two runs.
inline std::string without_stamp(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(i, e - i);
    if (line.find(" end of file ") == std::string::npos) out += line + '\n';
    i = e + 1;
  }
  return out;
}

// A file up to its dated closing line ("" when it is not there).
inline std::string undated(const std::filesystem::path& p) {
  const std::string t = file_text(p);
  return t.substr(0, t.find("end of file"));
}

// The records of a data file whose first value is the trait, with another
// trait: y -> 2y + 3 (the data of an earlier run of other results).
inline std::string other_trait(const std::string& data) {
  std::istringstream in(data);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    double y = 0;
    std::string rest;
    f >> y;
    std::getline(f, rest);
    out << 2 * y + 3 << rest << '\n';
  }
  return out.str();
}

struct RunResult {
  int status = -1;  // exit status of the process
  std::string out;  // standard output
  std::string err;  // standard error
  std::filesystem::path dir;  // working directory of the run (kept until the RunDir dies)
  std::string file(const std::string& name) const { return file_text(dir / name); }
  std::string log() const { return file("TAVRIN.log"); }
  bool has(const std::string& name) const { return std::filesystem::exists(dir / name); }
};

// A temporary working directory, removed when it goes out of scope.
class RunDir {
 public:
  // Copies fixtures/<fixture> (empty name: nothing) into a new temporary directory.
  explicit RunDir(const std::string& fixture_root = "", const std::string& fixture = "") {
    char tmpl[] = "/tmp/tvne2e.XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (!fixture.empty())
      std::filesystem::copy(std::filesystem::path(fixture_root) / fixture, dir_,
                            std::filesystem::copy_options::recursive);
  }
  ~RunDir() { std::filesystem::remove_all(dir_); }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream f(dir_ / name, std::ios::binary);
    f << text;
  }

  // Runs `exe args...` in the directory, without a shell, with standard
  // input from stdin_text and standard output and error captured.
  RunResult run(const std::string& exe, const std::vector<std::string>& args,
                const std::string& stdin_text = "") const {
    RunResult r;
    r.dir = dir_;
    const auto in = dir_ / ".stdin", out = dir_ / ".stdout", err = dir_ / ".stderr";
    { std::ofstream(in) << stdin_text; }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<std::string> argv_s = {exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
      int ws = 0;
      waitpid(pid, &ws, 0);
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
  }

 private:
  static std::string slurp(const std::filesystem::path& p) { return file_text(p); }
  std::filesystem::path dir_;
};

#ifdef EXPECT_NE
// The texts appear in this order in s.
inline void expect_in_order(const std::string& s, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& t : texts) {
    const size_t p = s.find(t, at);
    EXPECT_NE(p, std::string::npos) << "missing or out of order: " << t << "\n" << s;
    if (p != std::string::npos) at = p + t.size();
  }
}
#endif

#if defined(TAVRIN_EXE) && defined(TVN_FIXTURES)
// Runs tavrin in a fresh copy of fixtures/<name>; the copy lives as long as d.
inline RunResult run_fixture(std::unique_ptr<RunDir>& d, const std::string& name,
                             const std::vector<std::string>& args = {}) {
  d = std::make_unique<RunDir>(TVN_FIXTURES, name);
  return d->run(TAVRIN_EXE, args);
}
#endif

}  // namespace tvn::test
