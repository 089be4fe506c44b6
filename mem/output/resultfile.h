// A result file written in full or not at all: the text goes to a temporary
// file in the target's directory, which replaces the target only when every
// write succeeded. A failed or interrupted run leaves the previous file as it was.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>

class ResultFile {
 public:
  ResultFile() = default;
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Opens the temporary file; false when it cannot be created or the target
  // exists and may not be written.
  bool Open(const std::string& path, bool binary);
  std::FILE* Stream() const { return stream_; }
  // Closes and renames over the target; false (and the target untouched)
  // when any write, the close or the rename failed.
  bool Commit();
  // The system's error number of the last failure, 0 when there was none.
  int Error() const { return error_; }

  // 0 when a result file could replace path now (nothing is left behind),
  // otherwise the system's error number of what stands in the way (EISDIR
  // for a directory).
  static int Probe(const std::string& path);

  // From now on SIGINT and SIGTERM remove the temporary files of the writes
  // in progress and end the process by that signal; one that was ignored
  // when the program started stays ignored.
  static void RemoveTemporaryFilesOnInterrupt();

 private:
  void Discard();
  std::string path_;
  std::string temp_;
  std::FILE* stream_ = nullptr;
  int slot_ = -1;  // where the handler finds temp_
  int error_ = 0;
};

// Writes one result file through body(stream): 0 when it was written in
// full; otherwise, after "Failed to write <path>", the system's error number
// of the failure (EIO when the system gave none).
template <class Body>
int WriteResultFile(const std::string& path, bool binary, Body body) {
  ResultFile file;
  if (file.Open(path, binary)) {
    body(file.Stream());
    if (file.Commit()) return 0;
  }
  std::printf("Failed to write %s\n", path.c_str());
  return file.Error() != 0 ? file.Error() : EIO;
}
