// Running a command-line tool (curl, openssl) to the end and taking what it
// printed, for tests that drive the code under test with real clients.
#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

struct TToolResult {
  int Status = -1;     // exit status; -1 when it did not end in time (it is killed then)
  std::string Output;  // standard output and error together
};

// Runs program (a full path) with args; input is written to its standard
// input, which is closed afterwards.
TToolResult RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                    int timeoutMs = 60000);

}  // namespace tarvex::test
