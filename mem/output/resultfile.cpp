#include "mem/output/resultfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

ResultFile::~ResultFile() { Discard(); }

bool ResultFile::Open(const std::string& path, bool binary) {
  Discard();
  path_ = path;
  // A file that the user may not write stays as it is, as it would for a
  // plain open for writing; one that is replaced keeps its mode.
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  std::string pattern = path + ".tmpXXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  // mkstemp makes the file private; a new result file gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, exists && S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0666 & ~mask);
  stream_ = fdopen(fd, binary ? "wb" : "w");
  if (stream_ == nullptr) {
    close(fd);
    unlink(pattern.c_str());
    return false;
  }
  temp_ = pattern;
  return true;
}

bool ResultFile::Commit() {
  if (stream_ == nullptr) return false;
  const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!written || !closed || std::rename(temp_.c_str(), path_.c_str()) != 0) {
    unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  temp_.clear();
  return true;
}

void ResultFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}
