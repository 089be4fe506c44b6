/*
 * POSIX path helpers on '/'-separated std::string. DirectoryPart decides, from what stat finds on
 * disk, whether to cut a last component or keep the path as a directory. MakeAbsolutePath and
 * MakeRelativePath both reduce their base through it. InitProgramDirectory resolves the
 * executable's location and stores its directory in ProgramDirectory.
 */
#include "crystal/paths.h"

#include <sys/stat.h>

#include <cstdlib>

#include "crystal/platform.h"
#include "crystal/text.h"

// This stays empty until InitProgramDirectory fills it.
std::string ProgramDirectory;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsQualifiedPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Cuts before the last '/', never below the root "/".
void CutLastComponent(std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  // For example, "/a/b" becomes "/a", "/a" becomes "/", and a name without '/' is unchanged.
  path.erase(slash == 0 ? 1 : slash);
}

void CutDirectory(std::string& path, bool emptyWithoutSlash) {
  // A trailing '/' marks a directory: only the slash goes ("a/b/" becomes "a/b"), and a lone "/"
  // stays.
  if (!path.empty() && path.back() == '/') {
    if (path.size() > 1) path.pop_back();
    return;
  }
  if (path.find('/') == std::string::npos) {
    // A bare name is cleared only when it names a regular file, whose directory is then the
    // current one.
    if (emptyWithoutSlash) path.clear();
    return;
  }
  CutLastComponent(path);
}

}  // namespace

void ToForwardSlashes(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

void DirectoryPart(std::string& path, bool withTrailing) {
  // A missing path loses its last component, a bare missing name is kept, and an existing
  // directory stays untouched.
  if (!Exists(path))
    CutDirectory(path, false);
  else if (IsRegularFile(path))
    CutDirectory(path, true);
  if (withTrailing) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
  } else if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
}

void MakeAbsolutePath(std::string& path, const std::string& base) {
  if (IsQualifiedPath(path)) return;
  std::string b = base;
  if (!IsQualifiedPath(b)) {
    // Against the current directory, which is absolute: the recursion goes
    // one level deep at most (an unknown current directory leaves b as is).
    const std::string cwd = CurrentDirectory();
    if (IsQualifiedPath(cwd)) MakeAbsolutePath(b, cwd);
  }
  DirectoryPart(b, false);
  // Only one leading "./" is dropped.
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  // Only ".." as a whole component climbs: "..x.fos" is a name.
  while (path == ".." || path.rfind("../", 0) == 0) {
    // Each leading ".." removes one component of b; at "/" CutLastComponent keeps the root. E.g.
    // base directory "/a/b" and "../c" give "/a/c".
    if (!b.empty() && b.back() == '/' && b.size() > 1)
      b.pop_back();
    else
      CutLastComponent(b);
    // This erases "../" or a final bare "..".
    path.erase(0, path.size() < 3 ? path.size() : 3);
  }
  std::string result = b;
  if (!result.empty() && result.back() != '/') result.push_back('/');
  result += path;
  path = result;
}

namespace {

// Without doubled separators and "." components ("a//b/./c" is "a/b/c").
std::string CollapseSeparators(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    // Only the first of repeated separators is copied.
    if (path[i] == '/' && !out.empty() && out.back() == '/') {
      ++i;
    } else if (path[i] == '.' && (out.empty() || out.back() == '/') &&
               (i + 1 == path.size() || path[i + 1] == '/') && !out.empty()) {
      i += 2;  // a "." component and its separator
    } else {
      out.push_back(path[i++]);
    }
  }
  // A trailing '/' survives only when the input had one, e.g. "a/." becomes "a".
  if (out.size() > 1 && out.back() == '/' && path.back() != '/') out.pop_back();
  return out;
}

}  // namespace

void MakeRelativePath(std::string& path, const std::string& base) {
  std::string b = CollapseSeparators(base);
  DirectoryPart(b, false);
  const std::string p = CollapseSeparators(path);
  std::size_t pB = 0, pP = 0;
  std::string out;
  for (;;) {
    const std::size_t slashB = b.find('/', pB);
    const std::size_t slashP = p.find('/', pP);
    const std::size_t endB = slashB == std::string::npos ? b.size() : slashB;
    const std::size_t endP = slashP == std::string::npos ? p.size() : slashP;
    // The current components of base and path are compared, and the positions then advance past
    // them.
    const bool equal = b.compare(pB, endB - pB, p, pP, endP - pP) == 0;
    const std::size_t compP = pP;
    if (slashP != std::string::npos) pP = slashP + 1;
    if (slashB != std::string::npos) pB = slashB + 1;
    // Both have more components and these match, so the walk continues.
    if (equal && slashB != std::string::npos && slashP != std::string::npos) continue;
    // One "../" per component of the base still to climb out of.
    std::size_t ups = equal ? 0 : 1;
    for (std::size_t i = endB; i < b.size(); ++i)
      if (b[i] == '/') ++ups;
    for (std::size_t i = 0; i < ups; ++i) out += "../";
    // The mismatching path component is added back, because pP has already moved past it.
    if (!equal && slashP != std::string::npos) out += p.substr(compP, endP - compP) + "/";
    break;
  }
  out += p.substr(pP);
  path = out;
}

std::string FileNamePart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A trailing '/' gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TrimQuotes(const std::string& source) {
  const char* strip = " \t'\"";
  // Any mix of these characters goes from both ends, not only matched pairs; "  'a b' " gives "a
  // b".
  const std::size_t first = source.find_first_not_of(strip);
  if (first == std::string::npos) return std::string();
  const std::size_t last = source.find_last_not_of(strip);
  return source.substr(first, last - first + 1);
}

// No separator is inserted, so first must already end in '/' to name something inside it.
std::string JoinPath(const std::string& first, const std::string& second) { return first + second; }

void InitProgramDirectory(const std::string& argv0) {
  EnsureDotDecimalLocale();
  std::string candidate = ExecutablePath();
  if (!IsRegularFile(candidate)) {
    candidate = argv0;
    // PATH is searched only for a bare name, as a shell does.
    if (!IsRegularFile(candidate) && argv0.find('/') == std::string::npos) {
      const char* env = std::getenv("PATH");
      const std::string dirs = env != nullptr ? env : "";
      std::size_t pos = 0;
      // The <= test reaches a final entry after the last ':'; empty entries are skipped, not taken
      // as the current directory.
      while (pos <= dirs.size()) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        if (end > pos) {
          candidate = dirs.substr(pos, end - pos);
          if (candidate.back() != '/') candidate.push_back('/');
          candidate += argv0;
          if (IsRegularFile(candidate)) break;
        }
        pos = end + 1;
      }
    }
  }
  // An empty base resolves against the current directory.
  MakeAbsolutePath(candidate, std::string());
  DirectoryPart(candidate, true);
  ProgramDirectory = candidate;
}
