/*
 * Runs a program through the shell from inside a given folder, sends its standard output and error
 * to files in a fresh temporary folder, and reads both back with its exit status once it ends.
 */
#pragma once
// Runs a program of ours in a folder, as a user's shell would, and keeps what it printed.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/plugin/PlugInFolder.h"

namespace dv::test {

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string Quoted(const std::string& text) {
  std::string result = "'";
  // Each quote becomes '\'', so it's is passed as 'it'\''s', one word to the shell.
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

inline TRun RunProgram(const std::filesystem::path& folder, const std::string& program,
                       const std::vector<std::string>& args) {
  TTempFolder output;
  std::string command = "cd " + Quoted(folder.string()) + " && " + Quoted(program);
  for (const auto& arg : args) command += " " + Quoted(arg);
  command += " >" + Quoted(output / "out") + " 2>" + Quoted(output / "err");
  int raw = std::system(command.c_str());
  TRun run;
  // A program ended by a signal reports 128 plus the signal's number, as shells do.
  run.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.Out = ReadAll(output / "out");
  run.Err = ReadAll(output / "err");
  return run;
}

} // namespace dv::test
