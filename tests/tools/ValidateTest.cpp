// dvcheck validate run as a program over folders of real test plug-ins: each plug-in's
// verdict per check in the text output, the same verdicts in the JSON and JUnit reports (read
// back by Python's json and ElementTree, which also check the JUnit schema's required parts),
// strictness levels, the author's files, exit statuses and usage errors.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>

#include "tests/plugin/PlugInFolder.h"
#include "tests/tools/RunProgram.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;
using test::TRun;
using test::ReadAll;
using test::Quoted;
using test::RunProgram;

using TVerdicts = std::map<std::string, std::map<std::string, std::string>>; // library -> check -> verdict

// Prepends the subcommand, so callers pass only validate's own options and names.
TRun Validate(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), "validate");
  return test::RunProgram(folder, DV_DVCHECK, args);
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline; a last line without one still counts, and an empty text gives no
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The verdicts of the text output: a library's name follows an empty line, its checks follow
// as "VERDICT  name  detail".
TVerdicts TextVerdicts(const std::string& output) {
  TVerdicts verdicts;
  std::string library;
  bool afterBlank = false;
  for (const auto& line : LinesOf(output)) {
    if (line.empty()) {
      afterBlank = true;
      continue;
    }
    // The closing SUCCESS or FAILURE also follows an empty line but names no library, so the last
    // library name stays in place.
    if (afterBlank && line != "SUCCESS" && line != "FAILURE") library = line;
    afterBlank = false;
    for (const char* verdict : {"PASS", "WARN", "FAIL"})
      if (line.rfind(std::string(verdict) + "  ", 0) == 0) {
        // Six characters: the four-letter verdict and its two spaces.
        std::string rest = line.substr(6);
        // The check name runs to the next double space, so "PASS  signature.files/mine.dat
        // signature ..." records signature.files/mine.dat; a later line for the same check
        // overwrites the earlier verdict.
        verdicts[library][rest.substr(0, rest.find("  "))] = verdict;
      }
  }
  return verdicts;
}

void CopyInto(const TTempFolder& folder, const std::string& from, const std::vector<std::string>& names) {
  // copy_file without options throws if the name already exists in the folder.
  for (const auto& name : names) fs::copy_file(fs::path(from) / name, folder.Path() / name);
}

// The folder of validator plug-ins and a few of the loader's, validated once.
class ValidateFolder : public ::testing::Test {
protected:
  // One validate run over the whole folder serves every test of this fixture. The reports go to a
  // folder of their own, so a later test can require that folder to hold nothing else.
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    for (const auto& entry : fs::directory_iterator(DV_VALIDATE_PLUGIN_DIR))
      fs::copy_file(entry.path(), Folder->Path() / entry.path().filename());
    CopyInto(*Folder, DV_TEST_PLUGIN_DIR, {"correct.so", "type_case.so", "no_email.so", "crash_signature.so", "crash_text.so"});
    CopyInto(*Folder, DV_ROGUE_PLUGIN_DIR, {"prints.so"});
    Reports = std::make_unique<TTempFolder>();
    // Both report paths sit in Reports, apart from the plug-ins being validated.
    Result = std::make_unique<TRun>(Validate(Folder->Path(), {"--seed", "1", "--timeout", "20", "--json", *Reports / "report.json",
                                                              "--junit", *Reports / "report.xml"}));
    // Parsed once here; the tests read Verdicts, Result and Reports without running the program
    // again.
    Verdicts = TextVerdicts(Result->Out);
  }
  // Releases the shared folders and run after the suite's last test.
  static void TearDownTestSuite() {
    Folder.reset();
    Reports.reset();
    Result.reset();
  }
  static std::unique_ptr<TTempFolder> Folder, Reports;
  static std::unique_ptr<TRun> Result;
  static TVerdicts Verdicts;
};

std::unique_ptr<TTempFolder> ValidateFolder::Folder, ValidateFolder::Reports;
std::unique_ptr<TRun> ValidateFolder::Result;
TVerdicts ValidateFolder::Verdicts;

struct TExpectation {
  const char* Library;
  std::map<std::string, std::string> NotPassed; // every other check passes
  std::set<std::string> Ignored;                // depends on the machine or follows from another finding
};

// The ten signature checks that crash_signature.so is expected to fail.
const std::set<std::string> EveryFileCheck = {"signature.empty",     "signature.small",          "signature.1mib",
                                              "signature.over_4gib", "signature.spaces",         "signature.leading_spaces",
                                              "signature.utf8_name", "signature.long_path",      "signature.missing",
                                              "signature.folder"};

// Marks every named check FAIL, so EveryFileCheck gives ten FAIL entries.
std::map<std::string, std::string> AllFail(const std::set<std::string>& checks) {
  std::map<std::string, std::string> result;
  for (const auto& check : checks) result[check] = "FAIL";
  return result;
}

TEST_F(ValidateFolder, EachPlugInGetsItsVerdictPerCheck) {
  // Run as root, the unreadable file is readable: that check is then skipped.
  const std::set<std::string> unreadable = {"signature.unreadable"};
  const TExpectation expectations[] = {
      {"conforming.so", {}, {}},
      {"size_cut.so", {{"signature.over_4gib", "FAIL"}}, {}},
      {"leak.so", {{"hygiene.memory", "WARN"}}, {}},
      {"leave_descriptor.so", {{"hygiene.descriptors", "FAIL"}}, {}},
      // Its threads run the library's code after the close, or crash the host on the way.
      {"leave_thread.so", {{"hygiene.threads", "FAIL"}, {"loading.close", "FAIL"}}, {"hygiene.memory", "signature.threads"}},
      // Opened again after the close, it takes "/" for its folder.
      {"change_folder.so", {{"hygiene.folder", "FAIL"}}, {"signature.threads"}},
      {"meddle.so",
       {{"hygiene.locale", "FAIL"}, {"hygiene.umask", "FAIL"}, {"hygiene.environment", "FAIL"}, {"hygiene.signals", "FAIL"}},
       {}},
      {"nondeterministic.so",
       {{"signature.repeat", "FAIL"},
        {"signature.order", "FAIL"},
        {"signature.reload", "FAIL"},
        {"texts.stable", "FAIL"},
        {"signature.threads", "WARN"}},
       {}},
      // Asked in the tester's order it answers the same; backwards it does not.
      {"order_dependent.so", {{"texts.stable", "FAIL"}}, {}},
      {"bad_texts.so",
       {{"texts.dv_GetPlugInName", "WARN"},
        {"texts.dv_GetAuthor", "FAIL"},
        {"texts.dv_GetVersion", "FAIL"},
        {"texts.dv_GetWebPage", "WARN"},
        {"texts.dv_GetEmail", "WARN"}},
       {}},
      {"correct.so", {{"signature.missing", "FAIL"}, {"signature.folder", "FAIL"}}, unreadable},
      {"prints.so", {{"signature.missing", "FAIL"}, {"signature.folder", "FAIL"}, {"hygiene.output", "WARN"}}, unreadable},
      {"crash_signature.so", AllFail(EveryFileCheck), unreadable},
      {"type_case.so", {{"loading.type", "FAIL"}}, {}},
      {"no_email.so", {{"loading.exports", "FAIL"}}, {}},
      {"crash_text.so", {{"texts.read", "FAIL"}}, {}},
  };
  // A library missing from the output stops its checks at once. Each listed check must appear with
  // the given verdict, and any other reported check must be PASS unless ignored. Checks the output
  // lacks are not required.
  for (const auto& expectation : expectations) {
    SCOPED_TRACE(expectation.Library);
    ASSERT_TRUE(Verdicts.count(expectation.Library)) << Result->Out;
    const auto& checks = Verdicts.at(expectation.Library);
    for (const auto& [check, verdict] : expectation.NotPassed) {
      ASSERT_TRUE(checks.count(check)) << check;
      EXPECT_EQ(checks.at(check), verdict) << check;
    }
    for (const auto& [check, verdict] : checks) {
      if (!expectation.NotPassed.count(check) && !expectation.Ignored.count(check)) {
        EXPECT_EQ(verdict, "PASS") << check;
      }
    }
  }
  // A library the tester refuses gets its loading checks and no others.
  EXPECT_EQ(Verdicts.at("type_case.so").size(), 3u);
  // crash_text.so gets four, with its expected texts.read failure among them.
  EXPECT_EQ(Verdicts.at("crash_text.so").size(), 4u);
  // Every group runs on a library that loads.
  std::set<std::string> groups;
  // The group is the part before the first dot, so hygiene.memory counts as hygiene.
  for (const auto& [check, verdict] : Verdicts.at("conforming.so")) groups.insert(check.substr(0, check.find('.')));
  EXPECT_EQ(groups, (std::set<std::string>{"hygiene", "loading", "signature", "texts"}));
}

TEST_F(ValidateFolder, FailureIsTheLastLineAndTheExitStatus) {
  // Status 1 because several plug-ins fail; standard error is printed if it differs.
  EXPECT_EQ(Result->Status, 1) << Result->Err;
  auto lines = LinesOf(Result->Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FAILURE");
  // The summary line is matched whole, so any change in conforming.so's number of checks fails it.
  EXPECT_NE(Result->Out.find("conforming.so: 39 checks, 39 passed, 0 warnings, 0 failed"), std::string::npos) << Result->Out;
}

TEST_F(ValidateFolder, JsonAndJUnitReportsCarryTheSameVerdicts) {
  // The reader script takes both reports from the reports folder and prints one tab-separated line
  // per verdict: source, library, check, verdict.
  TRun read = RunProgram(Reports->Path(), "python3", {DV_READ_REPORTS, "report.json", "report.xml"});
  ASSERT_EQ(read.Status, 0) << read.Err;
  TVerdicts json, junit;
  for (const auto& line : LinesOf(read.Out)) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 4u) << line;
    (fields[0] == "json" ? json : junit)[fields[1]][fields[2]] = fields[3];
  }
  // Both reports must hold exactly the text output's verdicts, no more and no fewer.
  EXPECT_EQ(json, Verdicts);
  EXPECT_EQ(junit, Verdicts);
  // Written through a temporary file that became the report: nothing else is left.
  std::set<std::string> names;
  // Only the two reports may remain; a leftover temporary name would show up here.
  for (const auto& entry : fs::directory_iterator(Reports->Path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"report.json", "report.xml"}));
}

// Each pair shows where a finding turns from WARN to FAIL as strictness rises. For example,
// texts.dv_GetAuthor warns at 1 and fails at 3, while signature.repeat fails already at 1.
TEST(Validate, StrictnessDecidesWhichFindingsFail) {
  TTempFolder folder;
  CopyInto(folder, DV_VALIDATE_PLUGIN_DIR, {"bad_texts.so", "leak.so", "nondeterministic.so"});
  struct {
    int Strictness;
    const char* Library;
    const char* Check;
    const char* Verdict;
  } const rows[] = {
      {1, "bad_texts.so", "texts.dv_GetAuthor", "WARN"},  {3, "bad_texts.so", "texts.dv_GetAuthor", "FAIL"},
      {6, "bad_texts.so", "texts.dv_GetPlugInName", "WARN"}, {7, "bad_texts.so", "texts.dv_GetPlugInName", "FAIL"},
      {8, "bad_texts.so", "texts.dv_GetEmail", "WARN"},   {9, "bad_texts.so", "texts.dv_GetEmail", "FAIL"},
      {5, "leak.so", "hygiene.memory", "WARN"},           {6, "leak.so", "hygiene.memory", "FAIL"},
      {1, "nondeterministic.so", "signature.repeat", "FAIL"},
      {9, "nondeterministic.so", "signature.threads", "WARN"},
      {10, "nondeterministic.so", "signature.threads", "FAIL"},
  };
  std::map<int, TVerdicts> runs;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.Strictness) + " " + row.Check);
    // One run per strictness level, shared by all rows at that level.
    if (!runs.count(row.Strictness))
      runs[row.Strictness] = TextVerdicts(Validate(folder.Path(), {"--strictness", std::to_string(row.Strictness)}).Out);
    // operator[] yields an empty verdict for a missing library or check, which fails the
    // comparison.
    EXPECT_EQ(runs[row.Strictness][row.Library][row.Check], row.Verdict);
  }
}

TEST(Validate, ConformingPlugInSucceedsWithItsJsonOnStandardOutput) {
  TTempFolder folder;
  CopyInto(folder, DV_VALIDATE_PLUGIN_DIR, {"conforming.so"});
  TTempFolder own;
  own.WriteFile("mine.dat", "abc");
  // With --json - the report goes to standard output, so the check lines are read from standard
  // error. --files adds the check signature.files/mine.dat for the one file there.
  TRun run = Validate(folder.Path(), {"conforming.so", "--files", own.Path().string(), "--json", "-"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // The lines go to standard error, the report alone to standard output.
  EXPECT_EQ(LinesOf(run.Err).back(), "SUCCESS");
  EXPECT_NE(run.Err.find("PASS  signature.files/mine.dat  signature \"SIZE-3\""), std::string::npos) << run.Err;
  // Saved to a file so the same reader script used for the suite's reports can parse it.
  folder.WriteFile("report.json", run.Out);
  TRun read = RunProgram(folder.Path(), "python3", {DV_READ_REPORTS, "report.json"});
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_NE(read.Out.find("json\tconforming.so\tsignature.files/mine.dat\tPASS"), std::string::npos) << read.Out;
}

// An empty folder leaves nothing to check, which still ends in FAILURE with status 1.
TEST(Validate, NothingToValidateIsAFailure) {
  TTempFolder folder;
  TRun run = Validate(folder.Path(), {});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(LinesOf(run.Out).back(), "FAILURE");
}

TEST(Validate, UsageErrorsExitWithTwo) {
  TTempFolder folder;
  // The cases are strictness outside 1 to 10, a zero repeat, a seed that is not a number, both
  // reports on standard output, a missing files folder, an unknown option, an option without its
  // value, and an option before the subcommand.
  const std::vector<std::vector<std::string>> cases = {
      {"validate", "--strictness", "0"}, {"validate", "--strictness", "11"}, {"validate", "--repeat", "0"},
      {"validate", "--seed", "x"},       {"validate", "--json", "-", "--junit", "-"},
      {"validate", "--files", "/no/such/folder"}, {"validate", "--bogus", "1"}, {"validate", "--json"},
      {"--in-process", "validate"},
  };
  for (const auto& args : cases) {
    // The last argument names the case in the trace.
    SCOPED_TRACE(args.back());
    TRun run = RunProgram(folder.Path(), DV_DVCHECK, args);
    EXPECT_EQ(run.Status, 2) << run.Err;
    // A usage error prints nothing on standard output.
    EXPECT_TRUE(run.Out.empty());
  }
}

TEST(Validate, ReportThatCannotBeWrittenIsAFailure) {
  TTempFolder folder;
  CopyInto(folder, DV_VALIDATE_PLUGIN_DIR, {"conforming.so"});
  // The folder named missing does not exist, so the JUnit report cannot be written.
  TRun run = Validate(folder.Path(), {"--junit", (folder.Path() / "missing" / "report.xml").string()});
  EXPECT_EQ(run.Status, 1);
  // The error names the path it could not write.
  EXPECT_NE(run.Err.find("missing/report.xml"), std::string::npos) << run.Err;
  EXPECT_EQ(LinesOf(run.Out).back(), "FAILURE");
}

} // namespace
} // namespace dv
