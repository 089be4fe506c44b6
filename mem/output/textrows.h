// Long tables of a text result file, formatted on the thread team and
// written in row order, so the file is the same for any team size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Appends printf-formatted text to out.
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes rows 0 .. n-1 to f: row(text, i) appends the text of row i (or
// nothing). Blocks of rows are split among the threads, each formatting
// into its own buffer, and the buffers go out in order.
template <class Row>
void WriteRows(std::FILE* f, int64_t n, int threads, Row row) {
  if (n <= 0) return;
  constexpr int64_t kRowsPerChunk = 2048;
  const int chunks = threads > 0 ? 4 * threads : 4;
  std::vector<std::string> text(static_cast<std::size_t>(chunks));
  for (int64_t start = 0; start < n; start += kRowsPerChunk * chunks) {
#pragma omp parallel for schedule(static, 1) num_threads(threads > 0 ? threads : 1)
    for (int c = 0; c < chunks; ++c) {
      std::string& out = text[static_cast<std::size_t>(c)];
      out.clear();
      const int64_t first = start + c * kRowsPerChunk;
      const int64_t last = first + kRowsPerChunk < n ? first + kRowsPerChunk : n;
      for (int64_t i = first; i < last; ++i) row(out, i);
    }
    for (const std::string& t : text) std::fwrite(t.data(), 1, t.size(), f);
  }
}
