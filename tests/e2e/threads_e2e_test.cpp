// How the program's threads wait: its own choice reaches the OpenMP
// runtime, and a user's wins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crystal/platform.h"
#include "e2e/run_orva.h"

namespace {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Sets (or, with null, removes) an environment variable for its lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(Threads, WaitPolicyReachesTheRuntimeUnlessTheUserSetsOne) {
  TempDir dir;
  const struct {
    const char* policy;
    const char* spin;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "GOMP_SPINCOUNT = '" ORVA_SPIN_COUNT "'"},
      {"PASSIVE", nullptr, "GOMP_SPINCOUNT = '0'"},
      {"ACTIVE", nullptr, "OMP_WAIT_POLICY = 'ACTIVE'"},
      {nullptr, "7", "GOMP_SPINCOUNT = '7'"},
  };
  ScopedVariable display("OMP_DISPLAY_ENV", "verbose");
  for (const auto& c : cases) {
    ScopedVariable policy("OMP_WAIT_POLICY", c.policy);
    ScopedVariable spin("GOMP_SPINCOUNT", c.spin);
    const OrvaResult r = RunOrva(dir.path(), "a.xyz", nullptr, 30);
    EXPECT_EQ(r.status, 1);  // an unsupported file type fails the run
    EXPECT_TRUE(Has(r.output, c.expected)) << c.expected << "\n" << r.output;
    // The runtime starts once, and the run keeps its argument.
    EXPECT_EQ(r.output.find("OPENMP DISPLAY ENVIRONMENT BEGIN"), r.output.rfind("OPENMP DISPLAY ENVIRONMENT BEGIN"));
    EXPECT_TRUE(Has(r.output, "The file type is not supported:\n" + dir.path() + "/a.xyz\n")) << r.output;
  }
}

}  // namespace
