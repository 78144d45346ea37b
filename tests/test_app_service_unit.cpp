// The shipped systemd unit, checked by systemd's own tools on a copy whose
// ExecStart names the built daemon: it loads without a complaint, and its
// sandbox keeps the exposure the unit's comment states. Needs
// systemd-analyze 250 or later (offline security ratings); skipped without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/daemon_process.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

using namespace tarvex::test;

namespace {

const char kAnalyze[] = "/usr/bin/systemd-analyze";
// The exposure the unit's comment states, in tenths (1.9), which is how
// --threshold takes it.
const int kStatedExposureTenths = 19;

// systemd-analyze's version ("systemd 252 (252.38-1~deb12u1)"); 0 when it
// is missing or says something else.
int AnalyzeVersion() {
  if (::access(kAnalyze, X_OK) != 0) return 0;
  const TToolResult r = RunTool(kAnalyze, {"--version"});
  std::smatch m;
  if (r.Status != 0 || !std::regex_search(r.Output, m, std::regex(R"(^systemd (\d+))"))) return 0;
  return std::stoi(m[1].str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    const int version = AnalyzeVersion();
    if (version < 250)
      GTEST_SKIP() << (version == 0 ? std::string(kAnalyze) + " is not installed (Debian package systemd)"
                                    : "systemd-analyze " + std::to_string(version) +
                                          " has no offline security rating (250 or later has)");
    // The unit as shipped, but starting the daemon this build made: verify
    // refuses a unit whose program is missing.
    const std::string shipped = ReadFile(std::string(TARVEX_SOURCE_DIR) + "/dist/tarvex.service");
    const std::regex execStart(R"(\nExecStart=\S+)");
    ASSERT_TRUE(std::regex_search(shipped, execStart));
    unit_ = dir_.WriteFile("tarvex.service", std::regex_replace(shipped, execStart, "\nExecStart=" + TarvexBinary()));
  }

  TTempDir dir_;
  std::string unit_;
};

}  // namespace

TEST_F(ServiceUnit, VerifiesClean) {
  const TToolResult r = RunTool(kAnalyze, {"verify", unit_});
  EXPECT_EQ(r.Status, 0) << r.Output;
  // Complaints about the unit name it; other units of the host are not ours.
  EXPECT_EQ(r.Output.find("tarvex.service"), std::string::npos) << r.Output;
}

TEST_F(ServiceUnit, HoldsTheStatedExposure) {
  const TToolResult r = RunTool(kAnalyze, {"security", "--offline=true",
                                           "--threshold=" + std::to_string(kStatedExposureTenths), unit_});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("Overall exposure level for tarvex.service: "), std::string::npos) << r.Output;
}
