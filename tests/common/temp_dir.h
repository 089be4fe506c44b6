// Files for tests: a fresh temporary directory, removed with everything in it
// when the test is done, and whole files written and read back as bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The whole file; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class TempDir {
 public:
  // Throws when no directory can be made: a test must not fall back on a
  // shared one.
  TempDir() {
    const std::string pattern = (std::filesystem::temp_directory_path() / "orva_test_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = name.data();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path with a trailing '/', for readers that take a directory prefix.
  std::string Dir() const { return path_ + "/"; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes the file name in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    WriteText(*this / name, text);
    return *this / name;
  }

 private:
  std::string path_;
};
