// The user guide shows its examples as they are: every block marked
// "<!-- file: PATH -->" holds the whole text of that file of the source
// tree, and every example is shown once. The end-to-end tests run the
// files; this keeps the guide's copies from going stale.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace {

const std::string kSource = ORVA_SOURCE_DIR;

struct Shown {
  std::string path;  // relative to the source tree
  std::string text;  // the block's lines, each with its line end
  int line = 0;      // of the marker in the guide
};

// The marked blocks of a markdown text: the marker line, then a fence
// line (with or without a language), the block, and a closing fence.
std::vector<Shown> MarkedBlocks(const std::string& guide, std::vector<std::string>& faults) {
  std::vector<std::string> lines;
  std::istringstream in(guide);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string open = "<!-- file: ", close = " -->";
  std::vector<Shown> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind(open, 0) != 0) continue;
    Shown s;
    s.line = static_cast<int>(i) + 1;
    if (l.size() < open.size() + close.size() || l.compare(l.size() - close.size(), close.size(), close) != 0) {
      faults.push_back("line " + std::to_string(s.line) + ": a marker without its end: " + l);
      continue;
    }
    s.path = l.substr(open.size(), l.size() - open.size() - close.size());
    if (i + 1 >= lines.size() || lines[i + 1].rfind("```", 0) != 0) {
      faults.push_back("line " + std::to_string(s.line) + ": no block after the marker of " + s.path);
      continue;
    }
    std::size_t j = i + 2;
    for (; j < lines.size() && lines[j] != "```"; ++j) s.text += lines[j] + "\n";
    if (j == lines.size()) faults.push_back("line " + std::to_string(s.line) + ": the block of " + s.path + " never ends");
    blocks.push_back(s);
    i = j;
  }
  return blocks;
}

}  // namespace

TEST(UserGuide, ShowsEachExampleFileAsItIs) {
  const std::string guide = ReadText(kSource + "/docs/user-guide.md");
  ASSERT_FALSE(guide.empty());
  std::vector<std::string> faults;
  const std::vector<Shown> blocks = MarkedBlocks(guide, faults);
  for (const std::string& f : faults) ADD_FAILURE() << f;

  std::map<std::string, int> shown;
  for (const Shown& b : blocks) {
    ++shown[b.path];
    const std::string file = ReadText(kSource + "/" + b.path);
    EXPECT_FALSE(file.empty()) << b.path << " (marker on line " << b.line << ") is missing or empty";
    EXPECT_EQ(b.text, file) << "the guide's block on line " << b.line << " differs from " << b.path;
  }
  for (const auto& [path, times] : shown) EXPECT_EQ(times, 1) << path << " is shown " << times << " times";
  // The examples the guide's text names are among the blocks.
  for (const char* name : {"answers.txt", "nacl.mem", "tic.mem", "tic.orva", "nacl_int.mep", "nacl_fos.fos",
                           "nacl_unmerged.zbq", "nacl_unmerged.hkl", "nacl_merged.hkl", "merge_hkl.py",
                           "nacl_ffo.ffo", "nacl_ffo.orva", "quartz_list6.fcf", "quartz.BayMEM", "nacl.orva",
                           "nacl.prf", "read_pgrid.py"})
    EXPECT_EQ(shown.count(std::string("docs/examples/") + name), 1u) << name << " is not shown in the guide";
}
