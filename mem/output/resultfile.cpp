#include "mem/output/resultfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The temporary files of the writes in progress, for the signal handler: a
// slot is claimed, filled, and then marked ready; the handler reads only
// ready slots and calls only async-signal-safe functions.
constexpr int kSlots = 8;
constexpr int kFree = 0, kClaimed = 1, kReady = 2;
struct TempSlot {
  std::atomic<int> state{kFree};
  char path[4096];
};
TempSlot slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots' states");

// The thread in a step that an interrupt must not cut (0: none; result
// files are written by one thread at a time): between creating a temporary
// file and registering it, or while a set of files replaces its targets.
// And a signal that arrived in that thread meanwhile.
std::atomic<pid_t> busy{0};
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads the busy thread");

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Ends the process by the signal itself, with its default action: a shell
// then sees an interrupted program (status 128 + the signal number) and
// stops a loop or script, as it does for a program that handles nothing.
void RemoveTemporaryFilesAndExit(int signal) {
  for (TempSlot& s : slots)
    if (s.state.load(std::memory_order_acquire) == kReady) unlink(s.path);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked while the handler runs: pending until unblocked here.
  raise(signal);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signal);
}

extern "C" void OnInterrupt(int signal) {
  const pid_t b = busy.load(std::memory_order_acquire);
  if (b != 0 && b == ThisThread()) {
    // The busy thread ends the process itself once its step is done.
    pendingSignal.store(signal, std::memory_order_release);
    return;
  }
  // Another thread is a few system calls from the end of its step.
  while (busy.load(std::memory_order_acquire) != 0) {
  }
  RemoveTemporaryFilesAndExit(signal);
}

// A step that an interrupt must not cut: a signal that arrives meanwhile
// takes effect at its end.
class Uninterrupted {
 public:
  Uninterrupted() { busy.store(ThisThread(), std::memory_order_release); }
  ~Uninterrupted() {
    busy.store(0, std::memory_order_release);
    if (const int signal = pendingSignal.exchange(0, std::memory_order_acq_rel); signal != 0)
      RemoveTemporaryFilesAndExit(signal);
  }
  Uninterrupted(const Uninterrupted&) = delete;
  Uninterrupted& operator=(const Uninterrupted&) = delete;
};

// A slot holding path, or -1 when none is free or the path is too long (the
// file is then not removed on an interrupt).
int Register(const std::string& path) {
  if (path.size() >= sizeof slots[0].path) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(kReady, std::memory_order_release);
    return i;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) slots[slot].state.store(kFree, std::memory_order_release);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is on the disk once its directory is: after a crash of the
// machine the directory then holds the new file. A failure here changes
// nothing the run can still mend, so it is not reported.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

ResultFile::~ResultFile() { Discard(); }

bool ResultFile::Open(const std::string& path, bool binary) {
  Discard();
  path_ = path;
  error_ = 0;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  // A directory would take the temporary file, but not be replaced by it:
  // refused now, before any file of a set replaces its target.
  if (exists && S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
    return false;
  }
  // A file that the user may not write stays as it is, as it would for a
  // plain open for writing; one that is replaced keeps its mode.
  if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    error_ = errno;
    return false;
  }
  // An interrupt removes the file from its creation on.
  std::string pattern = path + ".tmpXXXXXX";
  int fd = -1, created = 0;
  {
    Uninterrupted creating;
    fd = mkstemp(pattern.data());
    created = errno;
    if (fd >= 0) slot_ = Register(pattern);
  }
  if (fd < 0) {
    error_ = created;
    return false;
  }
  temp_ = pattern;
  // mkstemp makes the file private; a new result file gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, exists && S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0666 & ~mask);
  stream_ = fdopen(fd, binary ? "wb" : "w");
  if (stream_ == nullptr) {
    error_ = errno;
    close(fd);
    Discard();
    return false;
  }
  return true;
}

bool ResultFile::Finish() {
  if (stream_ == nullptr) return false;
  bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  if (!written) error_ = errno;
  // On the disk before it replaces the target, so that after a crash of the
  // machine the target is the old file or the new one, not an empty one.
  // EINVAL: a file system that cannot sync.
  if (written && fsync(fileno(stream_)) != 0 && errno != EINVAL) {
    written = false;
    error_ = errno;
  }
  const bool closed = std::fclose(stream_) == 0;
  if (!closed && error_ == 0) error_ = errno;
  stream_ = nullptr;
  if (!written || !closed) {
    Discard();
    return false;
  }
  return true;
}

bool ResultFile::Replace() {
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    error_ = errno;
    Discard();
    return false;
  }
  Unregister(slot_);
  slot_ = -1;
  temp_.clear();
  return true;
}

bool ResultFile::Commit() {
  if (!Finish()) return false;
  {
    Uninterrupted replacing;
    if (!Replace()) return false;
  }
  SyncDirectory(DirectoryOf(path_));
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
  Unregister(slot_);
  slot_ = -1;
}

int ResultFile::Probe(const std::string& path) {
  ResultFile file;
  return file.Open(path, true) ? 0 : file.Error();
}

void ResultFile::RemoveTemporaryFilesOnInterrupt() {
  // SIGHUP: the terminal or the ssh session of the run was closed.
  constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // The signals wait while the handler runs, so it runs once.
  for (int signal : kInterrupts) sigaddset(&action.sa_mask, signal);
  for (int signal : kInterrupts) {
    // A signal ignored at the start stays ignored: a script's background
    // run (or one after trap '' INT) is not ended by the terminal's Ctrl-C.
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void ResultFile::FailWritesBeyondTheSizeLimit() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
}

void ResultFileSet::Fail(const std::string& path, int error) {
  std::printf("Failed to write %s\n", path.c_str());
  failures_.push_back({path, error != 0 ? error : EIO});
}

bool ResultFileSet::Commit() {
  std::size_t replaced = 0;
  const ResultFile* refused = nullptr;
  if (failures_.empty()) {
    // An interrupt now would leave some targets new and some old.
    Uninterrupted replacing;
    for (; replaced < files_.size(); ++replaced)
      if (!files_[replaced].file->Replace()) {
        refused = files_[replaced].file.get();
        break;
      }
  }
  // After a refused rename the files after it keep their earlier contents
  // too: the set can no longer be whole, and no more of it is changed.
  if (refused != nullptr) Fail(refused->Path(), refused->Error());
  targets_.clear();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    struct stat st;
    const bool there = lstat(files_[i].path.c_str(), &st) == 0;
    targets_.push_back({files_[i].path, i < replaced ? Holds::kThisWrite : there ? Holds::kEarlier : Holds::kNothing});
  }
  std::string synced;
  for (std::size_t i = 0; i < replaced; ++i)
    if (const std::string dir = DirectoryOf(files_[i].path); dir != synced) {
      SyncDirectory(dir);
      synced = dir;
    }
  // Removes the temporary files that were not put in place.
  files_.clear();
  return failures_.empty();
}
