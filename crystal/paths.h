// The program directory and path helpers (UTF-8 paths, '/' separator).
#pragma once

#include <string>

// Absolute directory of the program file, with a trailing '/'.
extern std::string ProgramDirectory;

// Finds the program directory: the running executable's directory, or the
// directory of argv0 itself or found along PATH.
void InitProgramDirectory(const std::string& argv0);

bool IsRegularFile(const std::string& path);
// Only an absolute path counts as qualified; a relative one is resolved
// against a base.
bool IsQualifiedPath(const std::string& path);

// A name read from a file that may come from Windows: every '\' becomes '/'.
void ToForwardSlashes(std::string& path);

// The directory of a path, in place; with or without a trailing '/'.
void DirectoryPart(std::string& path, bool withTrailing);
// Resolves a relative path against the directory of base (the current
// directory when base is empty or relative), in place.
void MakeAbsolutePath(std::string& path, const std::string& base);
// Rewrites an absolute path relative to the directory of base, in place;
// doubled separators and "." components of either do not count.
void MakeRelativePath(std::string& path, const std::string& base);
// The part after the last '/'.
std::string FileNamePart(const std::string& path);
// Without leading and trailing blanks, apostrophes and double quotes.
std::string TrimQuotes(const std::string& source);
std::string JoinPath(const std::string& first, const std::string& second);
