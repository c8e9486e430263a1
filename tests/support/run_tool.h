#pragma once
// Runs a built program of build/bin/ the way a user would, with its output and errors together.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tavik::testsupport {

struct ToolResult {
  int status;
  std::string output;
};

// `environment` ("NAME=value ...") is set for the tool alone.
inline ToolResult runTool(const std::string& tool, const std::string& arguments,
                          const std::string& environment = "") {
  std::string command = (environment.empty() ? "" : "env " + environment + " ") +
                        std::string(TAVIK_BINARY_DIR) + "/bin/" + tool + " " + arguments + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run " + tool};
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace tavik::testsupport
