// The data-set readers (MEMData3D::Read*File, one format per file) and what
// they share: the collector, the shared data-set pieces, the parallel parse.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/text.h"
#include "mem/input/datasetparts.h"
#include "mem/input/groupbyd.h"
#include "mem/input/messages.h"
#include "mem/input/reflectioncollector.h"

class MEMData3D;

// Reads the intensity-data header given on the command line: the title, the
// cell and, when its second data line holds six numbers, the whole header
// (MEMData3D::ReadZbqFile), with the element table it needs. A header that
// cannot be read (false) leaves fileType and dataFileName as they were.
bool ReadZbqHeader(MEMData3D& data, const std::string& path);

// The line of a CIF's _shelx_hkl_file item when the file holds its
// reflections only in that text field (no _refln_index_h loop); 0 otherwise,
// and when path cannot be read.
long long ShelxHklFieldLine(const std::string& path);

// The lines of one list, kept in one block so that they can be parsed in
// parallel, each with its number in the file.
class LineBlock {
 public:
  void Add(const std::string& line, long long number) {
    starts_.push_back(text_.size());
    numbers_.push_back(number);
    text_.append(line);
    text_.push_back('\0');
  }
  int Size() const { return static_cast<int>(starts_.size()); }
  const char* operator[](int i) const { return text_.data() + starts_[static_cast<std::size_t>(i)]; }
  long long Number(int i) const { return numbers_[static_cast<std::size_t>(i)]; }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
  std::vector<long long> numbers_;
};

// The data lines of a data set (DataLineReader with commentSet) into lines.
// False when the data set cannot be opened (OpenInputFile).
bool ReadDataLines(const std::string& path, const char* commentSet, LineBlock& lines);

// True, after a message that names the format and quotes the first data
// line, when lines held data but none of them gave a reflection (parts has
// none): the file is not of the format its name says.
bool ReportNoLineRead(const LineBlock& lines, const ReflectionCollector& parts, const std::string& path,
                      const char* format);

// parse(line) for every line of the block, in parallel; the results in line
// order.
template <class Parse>
auto ParseLines(const LineBlock& lines, Parse parse) {
  using Result = decltype(parse(lines[0]));
  const int n = lines.Size();
  std::vector<Result> out(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) if (n > 1000)
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = parse(lines[i]);
  return out;
}

