// The Turkish locale, whose case rules for i and I are not ASCII's (I folds
// to a dotless i): the tests that text is folded alike in every locale run
// in it. Debian ships its source (package locales) but compiles only the
// locales a machine asks for; where tr_TR.UTF-8 is not compiled, it is
// compiled once into the build tree and found through LOCPATH.
#pragma once

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

constexpr const char* kTurkishLocale = "tr_TR.UTF-8";

namespace turkish_locale_detail {

// LOCPATH set to path ("": left as it is) while this lives.
class ScopedLocpath {
 public:
  explicit ScopedLocpath(const std::string& path) {
    const char* old = getenv("LOCPATH");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    if (!path.empty()) setenv("LOCPATH", path.c_str(), 1);
  }
  ~ScopedLocpath() {
    if (had_)
      setenv("LOCPATH", saved_.c_str(), 1);
    else
      unsetenv("LOCPATH");
  }
  ScopedLocpath(const ScopedLocpath&) = delete;
  ScopedLocpath& operator=(const ScopedLocpath&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// True when the locale loads with LOCPATH set to path ("": as it is).
inline bool Loads(const std::string& path) {
  ScopedLocpath locpath(path);
  const locale_t l = newlocale(LC_ALL_MASK, kTurkishLocale, static_cast<locale_t>(nullptr));
  if (l != static_cast<locale_t>(nullptr)) freelocale(l);
  return l != static_cast<locale_t>(nullptr);
}

}  // namespace turkish_locale_detail

// The LOCPATH under which kTurkishLocale loads ("" when the system has it),
// or nothing, with the reason in why, when it cannot be had.
inline std::optional<std::string> TurkishLocalePath(std::string& why) {
  using namespace turkish_locale_detail;
  if (Loads("")) return std::string();
  const std::string build = std::filesystem::weakly_canonical(std::string(ORVA_BIN_DIR) + "/..").string();
  const std::string dir = build + "/test_locales";
  const std::string compiled = dir + "/" + kTurkishLocale;
  struct stat st;
  int status = -1;  // of localedef, when it ran
  // glibc remembers a locale that it did not find in a directory: it is
  // looked for there only once it is whole. It is compiled beside and moved
  // in, so that tests that start together never see a half-written one.
  if (stat((compiled + "/LC_CTYPE").c_str(), &st) != 0) {
    mkdir(dir.c_str(), 0755);
    std::string scratch = dir + "/.making_XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
      why = "no directory could be made in " + dir;
      return std::nullopt;
    }
    const std::string made = scratch + "/" + kTurkishLocale;
    status = system(("localedef -i tr_TR -f UTF-8 '" + made + "' </dev/null >/dev/null 2>&1").c_str());
    rename(made.c_str(), compiled.c_str());  // fails when another test moved its own in first
    std::filesystem::remove_all(scratch);
  }
  if (Loads(dir)) return dir;
  if (status == -1)
    why = std::string(kTurkishLocale) + " is not installed, and the one compiled in " + dir + " does not load";
  else
    why = std::string(kTurkishLocale) + " is not installed and localedef could not compile it (exit status " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
          "; Debian's package locales holds its source)";
  return std::nullopt;
}

// The process runs in kTurkishLocale (with LOCPATH set to path when that is
// not empty) while this lives, as the program does when LC_ALL names it.
class ScopedTurkishLocale {
 public:
  explicit ScopedTurkishLocale(const std::string& path) : locpath_(path) {
    const char* old = setlocale(LC_ALL, nullptr);
    saved_ = old != nullptr ? old : "C";
    active_ = setlocale(LC_ALL, kTurkishLocale) != nullptr;
    // The program reads its numbers with '.' in every locale.
    setlocale(LC_NUMERIC, "C");
  }
  ~ScopedTurkishLocale() { setlocale(LC_ALL, saved_.c_str()); }
  ScopedTurkishLocale(const ScopedTurkishLocale&) = delete;
  ScopedTurkishLocale& operator=(const ScopedTurkishLocale&) = delete;

  bool active() const { return active_; }

 private:
  turkish_locale_detail::ScopedLocpath locpath_;  // restored after the locale
  std::string saved_;
  bool active_ = false;
};
