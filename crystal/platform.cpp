#include "crystal/platform.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

void* AlignedAlloc(std::size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 16, bytes == 0 ? 16 : bytes) != 0 || p == nullptr) throw std::bad_alloc();
  return p;
}

void AlignedFree(void* p) { std::free(p); }

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty()) return nullptr;
  return std::fopen(path.c_str(), mode);
}

void SetFlushDenormalsToZero() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
#endif
}

// ---- How the OpenMP threads wait ----
//
// libgomp reads its wait policy once, from the environment, in its own
// constructor. Left unset, a waiting thread spins about 300,000 times
// (milliseconds) before it sleeps; beside other busy processes those spins
// take the cores that the working threads of the team need, and every
// barrier then waits out whole scheduler slices: a run slows down a
// hundredfold. The program's threads spin 100 times (a few microseconds),
// the count libgomp itself takes when it knows the cores oversubscribed:
// longer spins made small runs faster alone but slower beside other work
// (docs/performance.md).
//
// The setting cannot be made in-process in time: the functions of an
// executable's .preinit_array run before every library constructor, but
// before libc's too, which then resets the environment to the one the
// kernel passed. So when neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set,
// the program starts itself once more, at once and with the same arguments,
// with GOMP_SPINCOUNT added; a user's own setting is left alone. Should the
// restart fail, the run goes on as it is. (Under valgrind the restarted
// program runs outside the tool: set one of the two variables there.)
namespace {

bool IsWaitSetting(const char* entry) {
  return std::strncmp(entry, "OMP_WAIT_POLICY=", 16) == 0 || std::strncmp(entry, "GOMP_SPINCOUNT=", 15) == 0;
}

void ChooseThreadWaiting(int argc, char** argv, char** envp) {
  if (argc < 1 || argv == nullptr || envp == nullptr) return;
  std::size_t n = 0;
  for (; envp[n] != nullptr; ++n)
    if (IsWaitSetting(envp[n])) return;
  // Started by naming the dynamic loader, /proc/self/exe is the loader, and
  // the kernel then reports no interpreter. In secure-execution mode the
  // runtime ignores the environment anyway.
  if (getauxval(AT_BASE) == 0 || getauxval(AT_SECURE) != 0) return;
  constexpr std::size_t kMaxEntries = 4096;
  if (n + 2 > kMaxEntries) return;
  static char setting[] = "GOMP_SPINCOUNT=" ORVA_SPIN_COUNT;
  char* env[kMaxEntries];
  for (std::size_t i = 0; i < n; ++i) env[i] = envp[i];
  env[n] = setting;
  env[n + 1] = nullptr;
  execve("/proc/self/exe", argv, env);
}

__attribute__((section(".preinit_array"), used)) void (*const chooseThreadWaiting)(int, char**,
                                                                                    char**) = ChooseThreadWaiting;

}  // namespace

void PrepareConsole() {
  // A closed standard stream's descriptor would go to the next file opened:
  // console lines would land in a result file, or an answer be read from one.
  struct Stream {
    int fd;
    int mode;
    std::FILE* file;
  };
  for (const Stream& s : {Stream{STDIN_FILENO, O_RDONLY, stdin}, Stream{STDOUT_FILENO, O_WRONLY, stdout},
                          Stream{STDERR_FILENO, O_WRONLY, stderr}}) {
    if (fcntl(s.fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int fd = open("/dev/null", s.mode);
    if (fd >= 0 && fd != s.fd) {
      dup2(fd, s.fd);
      close(fd);
    }
    std::clearerr(s.file);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool ConsoleIsInteractive() {
  return isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp() && isatty(STDOUT_FILENO) == 1;
}
