// Saving a file in one step: committed, refused, abandoned, on every way of naming the target,
// also where the kernel offers no unnamed files or no linking of a bare descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/SaveFile.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv::os {
namespace {

namespace fs = std::filesystem;
using test::TCurrentFolder;
using test::Entries;
using test::ReadAll;
using test::TTempFolder;

// The umask can only be read by setting it, so it is set to 0 and put straight back.
mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What stands at the target's name.
enum class TState { Nothing, OldFile, Folder, NewFile };

void ExpectTarget(const fs::path& target, TState state) {
  switch (state) {
  // symlink_status does not follow links, so even a dangling link at the target counts as
  // something there.
  case TState::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(target))); break;
  case TState::Folder: EXPECT_TRUE(fs::is_directory(target)); break;
  case TState::OldFile: EXPECT_EQ(ReadAll(target), "old"); break;
  case TState::NewFile: {
    EXPECT_EQ(ReadAll(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Open asked for 0640, reduced by the umask. With umask 077 the expected mode is 0640 & ~077 =
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0640 & ~CurrentUmask());
    break;
  }
  }
}

enum class TForm { Path, RelativePath, AtFolder };
enum class TAction { Keep, Replace, Abandon };

// One call made on the save after it has been opened and written. Error is not checked for
// Abandon.
struct TStep {
  TAction Action;
  int Error = 0; // what a commit returns
};

struct TCase {
  const char* Name;
  std::string Leaf;
  TState Before;
  std::vector<TStep> Steps; // after Open and a write; the destructor ends every case
};

// A name of 255 bytes, the longest single name most Linux file systems take. A side file named
// after it has to shorten it.
const std::string LongLeaf(255, 'n');

// Built once and shared by every form and durability. Each case starts from Before and runs its
// Steps in order.
const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"a new target", "target", TState::Nothing, {{TAction::Keep}}},
      {"a new target, replacing allowed", "target", TState::Nothing, {{TAction::Replace}}},
      {"replacing a target", "target", TState::OldFile, {{TAction::Replace}}},
      {"keeping a target, then replacing it",
       "target",
       TState::OldFile,
       {{TAction::Keep, EEXIST}, {TAction::Replace}}},
      {"keeping a target, then giving up", "target", TState::OldFile, {{TAction::Keep, EEXIST}, {TAction::Abandon}}},
      {"abandoned beside a target", "target", TState::OldFile, {{TAction::Abandon}}},
      {"abandoned with no target", "target", TState::Nothing, {{TAction::Abandon}}},
      {"left to the destructor", "target", TState::OldFile, {}},
      {"committed twice", "target", TState::Nothing, {{TAction::Keep}, {TAction::Keep, EBADF}}},
      {"a folder in the way", "target", TState::Folder, {{TAction::Keep, EEXIST}, {TAction::Replace, EISDIR}}},
      {"a 255-byte name, new", LongLeaf, TState::Nothing, {{TAction::Keep}}},
      {"a 255-byte name, replacing", LongLeaf, TState::OldFile, {{TAction::Replace}}},
  };
  return cases;
}

// Whether the folder's file system gives unnamed files, as the save should find too.
bool HasUnnamedFiles(const fs::path& folder) {
  // The probe file has no name, so closing it when the object is destroyed leaves nothing in the
  // folder.
  TFileDescriptor probe(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  return probe.IsOpen();
}

void RunCase(const TCase& c, TForm form, TSaveDurability durability) {
  TTempFolder temp;
  const fs::path target = temp.Path() / c.Leaf;
  if (c.Before == TState::OldFile) temp.WriteFile(c.Leaf, "old");
  if (c.Before == TState::Folder) fs::create_directory(target);
  // Measured before the save opens, so the number of entries while the save is open can be
  // predicted.
  const bool unnamed = HasUnnamedFiles(temp.Path());
  const std::vector<std::string> before = Entries(temp.Path());
  TState state = c.Before;
  {
    // current and folder are declared before save, so they are destroyed after it. The save's
    // destructor therefore still runs inside the temporary folder and with the folder descriptor
    // open.
    std::optional<TCurrentFolder> current;
    TFileDescriptor folder(::open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::optional<TSaveFile> save;
    switch (form) {
    case TForm::Path: save.emplace(target.string(), 0640, durability); break;
    case TForm::RelativePath:
      // Only the relative form changes the current folder, so that Leaf alone names the target.
      current.emplace(temp.Path());
      save.emplace(c.Leaf, 0640, durability);
      break;
    case TForm::AtFolder: save.emplace(folder.Get(), c.Leaf, 0640, durability); break;
    }
    EXPECT_EQ(save->Fd(), -1);
    ASSERT_EQ(save->Open(), 0);
    ASSERT_TRUE(save->IsOpen());
    ASSERT_EQ(::write(save->Fd(), "new", 3), 3);

    // Only a file system without unnamed files shows the file before the commit, as a dot
    // file that names its target.
    std::vector<std::string> during = Entries(temp.Path());
    // With unnamed files the count stays the same. Without them exactly one entry is added.
    ASSERT_EQ(during.size(), before.size() + (unnamed ? 0 : 1));
    if (!unnamed) {
      std::vector<std::string> added;
      std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(added));
      // The leaf is cut to 200 bytes, so the side name is at most 1 + 200 + 3 + 16 = 220 bytes.
      // With the whole 255-byte leaf it would be 275 bytes.
      std::regex side("\\." + c.Leaf.substr(0, 200) + "\\.dv[0-9a-f]{16}");
      EXPECT_TRUE(std::regex_match(added.at(0), side)) << added.at(0);
    }

    for (const TStep& step : c.Steps) {
      if (step.Action == TAction::Abandon) {
        // Abandon drops the file in progress, and afterwards there is no descriptor.
        save->Abandon();
        EXPECT_EQ(save->Fd(), -1);
        continue;
      }
      const bool replace = step.Action == TAction::Replace;
      SCOPED_TRACE(replace ? "commit replacing" : "commit keeping");
      EXPECT_EQ(save->Commit(replace), step.Error);
      // A successful commit puts the new file in place and gives up the descriptor. The folder
      // counts as flushed only with Flushed durability.
      if (step.Error == 0) {
        state = TState::NewFile;
        EXPECT_EQ(save->FailedStep(), TSaveStep::None);
        EXPECT_EQ(save->Fd(), -1);
        EXPECT_EQ(save->FolderFlushed(), durability == TSaveDurability::Flushed);
        EXPECT_EQ(save->FolderFlushError(), 0);
      } else {
        // A failed commit is expected to name the step that failed.
        EXPECT_NE(save->FailedStep(), TSaveStep::None);
        // Refused for an existing name, the file is still ours to commit again.
        if (step.Error == EEXIST) {
          EXPECT_TRUE(save->IsOpen());
        }
      }
      // The target is checked after every step, so a refused commit must leave the old file or
      // folder untouched.
      ExpectTarget(target, state);
    }
  }
  // The save has been destroyed by now. The test expects its destructor to commit nothing, so the
  // state is whatever the last successful commit left.
  ExpectTarget(target, state);
  // Nothing is left beside the target, whatever happened.
  std::vector<std::string> expected;
  // Side files must be gone whatever the steps were, so only the target may remain.
  if (state != TState::Nothing) expected.push_back(c.Leaf);
  EXPECT_EQ(Entries(temp.Path()), expected);
}

// Every case runs by path, by relative path and in an open folder, each with both durabilities: 12
// × 3 × 2 = 72 runs.
void RunAllCases() {
  for (const TCase& c : Cases()) {
    for (TForm form : {TForm::Path, TForm::RelativePath, TForm::AtFolder}) {
      for (TSaveDurability durability : {TSaveDurability::Flushed, TSaveDurability::Atomic}) {
        SCOPED_TRACE(std::string(c.Name) + (form == TForm::Path           ? ", by path"
                                            : form == TForm::RelativePath ? ", by relative path"
                                                                          : ", in an open folder") +
                     (durability == TSaveDurability::Flushed ? ", flushed" : ", atomic"));
        RunCase(c, form, durability);
      }
    }
  }
}

TEST(SaveFile, CommitsRefusesAndAbandons) { RunAllCases(); }

// Runs every case in a child whose kernel answers openat with O_TMPFILE set and linkat with
// AT_EMPTY_PATH set as the given errors (0: as usual), as one without unnamed files, or a
// caller without CAP_DAC_READ_SEARCH, would.
void RunAllCasesInAChildRefusing(int tmpFileError, int emptyPathError) {
#if defined(__x86_64__)
  // Flushed so that output still buffered is not written twice, once by each process after the
  // fork.
  std::fflush(stdout);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // O_TMPFILE includes O_DIRECTORY's bit, so only the remaining bit is matched and ordinary
    // folder opens pass. A mask of 0 never matches, which leaves openat alone.
    const unsigned tmpFile = tmpFileError ? O_TMPFILE & ~O_DIRECTORY : 0;
    const unsigned emptyPath = emptyPathError ? AT_EMPTY_PATH : 0;
    // Calls from another architecture are allowed. For openat with the tmpFile bit set in its
    // flags, tmpFileError is returned; otherwise the jump of 5 lands on the last allow. For linkat
    // with AT_EMPTY_PATH set in its flags, emptyPathError is returned. Every other call reaches
    // the last allow.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpFile, 0, 5),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(tmpFileError)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, emptyPath, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(emptyPathError)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // An unprivileged process must set no-new-privileges before it may install a filter. If either
    // step fails, the child exits with 77 and the parent skips.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
      ::_exit(77);
    // The cases run in the child under the filter, and the result goes back as the exit status.
    // _exit keeps the child from running the process's exit handlers.
    RunAllCases();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // A child that died from a signal fails the test instead of being read as an exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failures are listed above";
#else
  (void)tmpFileError;
  (void)emptyPathError;
  GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
}

// Refusing O_TMPFILE makes the save use a named side file, which the name check in RunCase
// expects.
TEST(SaveFile, WithoutUnnamedFilesASideFileIsNamedAndRenamed) { RunAllCasesInAChildRefusing(EOPNOTSUPP, 0); }

// Unnamed files are still made, but linking the bare descriptor is refused, so the save must link
// the file another way.
TEST(SaveFile, WithoutLinkingADescriptorTheUnnamedFileIsLinkedThroughProc) {
  RunAllCasesInAChildRefusing(0, ENOENT);
}

TEST(SaveFile, OpenFailsWhereNoFileCanBeMade) {
  TTempFolder temp;
  fs::create_directory(temp.Path() / "locked");
  // Read and search permission only, so an ordinary user cannot make files in it.
  fs::permissions(temp.Path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct TCase {
    const char* Name;
    std::string Target;
    int Error;
  } cases[] = {
      {"a folder without write permission", temp / "locked/target", EACCES},
      // For a process that permissions do not stop: a folder of the kernel's, where nobody
      // makes files.
      {"a folder of the kernel's", "/sys/kernel/dv-save-test", EACCES},
      {"a missing folder", temp / "missing/target", ENOENT},
      {"a file as the folder", "/dev/null/target", ENOTDIR},
      {"no name", temp.Path().string() + "/", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path folder = fs::path(c.Target).parent_path();
    // The kernel folder may be missing, for instance where /sys is not mounted. Such a case is
    // reported and skipped.
    if (c.Error == EACCES && !fs::is_directory(folder)) {
      std::printf("skipped \"%s\": there is no %s here\n", c.Name, folder.c_str());
      continue;
    }
    // A process that can still write there, such as one running as root, would not be refused.
    if (folder == temp.Path() / "locked" && ::access(folder.c_str(), W_OK) == 0) {
      std::printf("skipped \"%s\": permissions do not stop this process\n", c.Name);
      continue;
    }
    // The folder is listed first only where it exists, so the check afterwards can show that Open
    // left nothing behind.
    std::vector<std::string> before = fs::is_directory(folder) ? Entries(folder) : std::vector<std::string>{};
    TSaveFile save(c.Target, 0600);
    EXPECT_EQ(save.Open(), c.Error);
    // Every one of these failures is expected at the step that creates the file.
    EXPECT_EQ(save.FailedStep(), TSaveStep::Create);
    EXPECT_FALSE(save.IsOpen());
    if (fs::is_directory(folder)) {
      EXPECT_EQ(Entries(folder), before);
    }
  }
}

TEST(SaveFile, MisusedInOrderIsRefused) {
  TTempFolder temp;
  TSaveFile save(temp / "target", 0600);
  // A commit before Open fails with EBADF and is recorded at the create step.
  EXPECT_EQ(save.Commit(true), EBADF) << "nothing to commit before Open";
  EXPECT_EQ(save.FailedStep(), TSaveStep::Create);
  ASSERT_EQ(save.Open(), 0);
  int fd = save.Fd();
  // A second Open while a file is in progress is refused with EBUSY, and the first descriptor
  // stays in use.
  EXPECT_EQ(save.Open(), EBUSY) << "a second file while one is in progress";
  EXPECT_EQ(save.Fd(), fd);
  ASSERT_EQ(save.Commit(true), 0);
  // Committed, the object may save the next version.
  ASSERT_EQ(save.Open(), 0);
  ASSERT_EQ(::write(save.Fd(), "2", 1), 1);
  ASSERT_EQ(save.Commit(true), 0);
  EXPECT_EQ(ReadAll(temp / "target"), "2");
  // Both saves together leave only the target, with no side file beside it.
  EXPECT_EQ(Entries(temp.Path()), std::vector<std::string>{"target"});
}

} // namespace
} // namespace dv::os
