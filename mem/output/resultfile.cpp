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

// The thread between creating a temporary file and registering it (0:
// none; result files are opened by one thread at a time), and a signal that
// arrived in that thread meanwhile.
std::atomic<pid_t> creator{0};
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads the creator");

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
  const pid_t c = creator.load(std::memory_order_acquire);
  if (c != 0 && c == ThisThread()) {
    // The creating thread ends the process itself once its file is known.
    pendingSignal.store(signal, std::memory_order_release);
    return;
  }
  // Another thread is a few instructions from registering its file.
  while (creator.load(std::memory_order_acquire) != 0) {
  }
  RemoveTemporaryFilesAndExit(signal);
}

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

}  // namespace

ResultFile::~ResultFile() { Discard(); }

bool ResultFile::Open(const std::string& path, bool binary) {
  Discard();
  path_ = path;
  error_ = 0;
  // A file that the user may not write stays as it is, as it would for a
  // plain open for writing; one that is replaced keeps its mode.
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    error_ = errno;
    return false;
  }
  // An interrupt removes the file from its creation on.
  std::string pattern = path + ".tmpXXXXXX";
  creator.store(ThisThread(), std::memory_order_release);
  const int fd = mkstemp(pattern.data());
  const int created = errno;
  if (fd >= 0) slot_ = Register(pattern);
  creator.store(0, std::memory_order_release);
  if (const int signal = pendingSignal.exchange(0, std::memory_order_acq_rel); signal != 0)
    RemoveTemporaryFilesAndExit(signal);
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

bool ResultFile::Commit() {
  if (stream_ == nullptr) return false;
  const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  if (!written) error_ = errno;
  const bool closed = std::fclose(stream_) == 0;
  if (!closed && error_ == 0) error_ = errno;
  stream_ = nullptr;
  if (!written || !closed || std::rename(temp_.c_str(), path_.c_str()) != 0) {
    if (error_ == 0) error_ = errno;
    Discard();
    return false;
  }
  Unregister(slot_);
  slot_ = -1;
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
  Unregister(slot_);
  slot_ = -1;
}

int ResultFile::Probe(const std::string& path) {
  // A directory would take the temporary file, but not be replaced by it.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  ResultFile file;
  return file.Open(path, true) ? 0 : file.Error();
}

void ResultFile::RemoveTemporaryFilesOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Both signals wait while the handler runs, so it runs once.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int signal : {SIGINT, SIGTERM}) {
    // A signal ignored at the start stays ignored: a script's background
    // run (or one after trap '' INT) is not ended by the terminal's Ctrl-C.
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}
