// A result file written in full or not at all: the text goes to a temporary
// file in the target's directory, which replaces the target only when every
// write succeeded. A failed or interrupted run leaves the previous file as it was.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class ResultFile {
 public:
  ResultFile() = default;
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Opens the temporary file; false when it cannot be created, or the target
  // exists and may not be written or is a directory (EISDIR).
  bool Open(const std::string& path, bool binary);
  std::FILE* Stream() const { return stream_; }
  // Flushes the text to the disk and closes the temporary file; false (and
  // the temporary file removed) when any write, the flush or the close failed.
  bool Finish();
  // Finish, then renames over the target; false (and the target untouched)
  // when any write, the close or the rename failed.
  bool Commit();
  // The system's error number of the last failure, 0 when there was none.
  int Error() const { return error_; }
  const std::string& Path() const { return path_; }

  // 0 when a result file could replace path now (nothing is left behind),
  // otherwise the system's error number of what stands in the way (EISDIR
  // for a directory).
  static int Probe(const std::string& path);

  // From now on SIGINT, SIGTERM and SIGHUP remove the temporary files of the
  // writes in progress and end the process by that signal; one that was
  // ignored when the program started stays ignored.
  static void RemoveTemporaryFilesOnInterrupt();
  // From now on a write beyond the file-size limit (ulimit -f) fails with
  // EFBIG, as one to a full disk does, instead of ending the process by
  // SIGXFSZ with the temporary file left behind.
  static void FailWritesBeyondTheSizeLimit();

 private:
  friend class ResultFileSet;
  // Renames the finished file over the target (the caller holds back
  // interrupts); false, with the temporary file removed, when that failed.
  bool Replace();
  void Discard();
  std::string path_;
  std::string temp_;
  std::FILE* stream_ = nullptr;
  int slot_ = -1;  // where the handler finds temp_
  int error_ = 0;
};

// Result files that replace their targets together or not at all: each is
// written whole under its temporary name first, and only when every one was
// written does Commit rename them one after the other, with interrupts held
// back. A failed or interrupted write so leaves the files of one write,
// never some of each; only a rename that fails part way (the system refused
// it, after the files before it were renamed) leaves both, and Targets then
// says which file holds which.
class ResultFileSet {
 public:
  struct Failure {
    std::string path;
    int error;  // the system's error number (EIO when the system gave none)
  };
  // What a target holds once Commit is done.
  enum class Holds { kThisWrite, kEarlier, kNothing };
  struct Target {
    std::string path;
    Holds holds;
  };

  // Writes path through body(stream) under its temporary name; false, after
  // "Failed to write <path>", when that failed. The others are still
  // written, so that every file that cannot be written is named at once.
  template <class Body>
  bool Write(const std::string& path, bool binary, Body body) {
    auto file = std::make_unique<ResultFile>();
    bool written = false;
    if (file->Open(path, binary)) {
      body(file->Stream());
      written = file->Finish();
    }
    if (!written) Fail(path, file->Error());
    files_.push_back({path, written ? std::move(file) : nullptr});
    return written;
  }
  // When every file was written, renames each over its target, stopping at
  // one the system refuses (reported as a write is); otherwise replaces
  // nothing. The temporary files not put in place are removed. True when
  // every target now holds this write.
  bool Commit();
  // The files not written or not put in place, in the order they failed.
  const std::vector<Failure>& Failures() const { return failures_; }
  // Every file of the set, in the order written, with what its target holds
  // after Commit.
  const std::vector<Target>& Targets() const { return targets_; }

 private:
  struct Pending {
    std::string path;
    std::unique_ptr<ResultFile> file;  // null when it was not written
  };
  void Fail(const std::string& path, int error);
  std::vector<Pending> files_;
  std::vector<Failure> failures_;
  std::vector<Target> targets_;
};

// Writes one result file through body(stream): into set, whose Commit puts
// it in place, or alone when set is null. 0 when it was written in full;
// otherwise, after "Failed to write <path>", the system's error number of
// the failure (EIO when the system gave none).
template <class Body>
int WriteResultFile(ResultFileSet* set, const std::string& path, bool binary, Body body) {
  ResultFileSet alone;
  ResultFileSet& into = set != nullptr ? *set : alone;
  const std::size_t failed = into.Failures().size();
  into.Write(path, binary, body);
  if (set == nullptr) into.Commit();
  return into.Failures().size() > failed ? into.Failures().back().error : 0;
}
