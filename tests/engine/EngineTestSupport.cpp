/*
 * Implements the helpers the engine tests share: a file-scope TRecorder that the context-free
 * engine callbacks fill, option records for list, test, extract, add and delete calls, wrappers
 * that pass those records and callbacks to the unzip and zip engines, a self-removing scratch
 * folder, and runners for shell commands, the Python checker and forked children. A test calls
 * ResetRecorder, sets any answers on Recorder(), then calls Unzip or Zip. While the engine runs,
 * the callbacks fill Listed, Printed and Events. The option builders keep their strings in
 * thread-local statics, so a returned record points into storage that the next call to the same
 * builder on that thread overwrites.
 */
#include "EngineTestSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace dv::test {

namespace {
// Lives for the whole process and is never cleared on its own. Only ResetRecorder replaces it, so
// a Password or StopAfter that one test set carries into the next engine call until the recorder
// is reset.
TRecorder gRecorder;

// Appends to both Printed and Events, so Events keeps printed text interleaved with the service
// markers in call order. Returning size tells the engine that all of it was taken. The copy stops
// at the first NUL, not at size.
int OnPrint(const char* text, std::uint32_t size) {
  gRecorder.Printed += text;
  gRecorder.Events += text;
  return static_cast<int>(size);
}
// Gives every overwrite question the same answer, 0 unless a test set ReplaceAnswer. The buffer
// argument is not read or written.
int OnReplace(char*) { return gRecorder.ReplaceAnswer; }
// Counts each request before answering. snprintf copies at most size-1 characters plus a NUL, so
// with size 5 and Password "pass word" the engine receives "pass". Both paths return 1.
int OnPassword(char* answer, std::int32_t size, const char*, const char*) {
  ++gRecorder.PasswordAsked;
  if (gRecorder.Password.empty()) return 1; // leaves the buffer as it is
  std::snprintf(answer, static_cast<std::size_t>(size), "%s", gRecorder.Password.c_str());
  return 1;
}
// Stores one listing line as the engine passed it. Wiz_ListedEntrySize() is read here, during the
// callback, because the listing case expects it to give the whole 64-bit size only then, while
// ucsize is 32-bit.
void OnListEntry(std::uint32_t ucsize, std::uint32_t csize, std::int32_t cfactor, std::uint32_t month, std::uint32_t day,
                 std::uint32_t year, std::uint32_t hour, std::uint32_t minute, char separator, const char* name,
                 const char* method, std::uint32_t crc, char encrypted) {
  gRecorder.Listed.push_back(
      {ucsize, csize, cfactor, month, day, year, hour, minute, separator, name, method, crc, encrypted,
       Wiz_ListedEntrySize()});
}
// Served is incremented before the comparison, so StopAfter 2 lets the first two entries through
// and returns 1 on the third. The default of -1 never stops.
int OnService(const char* name, std::uint32_t) {
  ++gRecorder.Served;
  gRecorder.Events += std::string("@") + name + "\n";
  return gRecorder.StopAfter >= 0 && gRecorder.Served > gRecorder.StopAfter ? 1 : 0;
}

// Wraps the text in single quotes for /bin/sh and turns each embedded quote into close, escaped
// quote, reopen, so it's becomes 'it'\''s'. That keeps paths with spaces or quotes as one word for
// system and popen.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
} // namespace

TRecorder& Recorder() { return gRecorder; }
// Assigns a default-built record, clearing Listed, Printed, Events, the counters and the answers
// together.
void ResetRecorder() { gRecorder = TRecorder{}; }

TUnzipCallbacks UnzipCallbacks() {
  // Value-initialized first, so every callback slot not set below stays null.
  TUnzipCallbacks callbacks{};
  callbacks.print = OnPrint;
  callbacks.replace = OnReplace;
  callbacks.password = OnPassword;
  callbacks.SendApplicationMessage = OnListEntry;
  callbacks.ServCallBk = OnService;
  return callbacks;
}

TZipCallbacks ZipCallbacks() {
  TZipCallbacks callbacks{};
  callbacks.print = OnPrint;
  callbacks.password = OnPassword;
  callbacks.service = OnService;
  return callbacks;
}

TScratch::TScratch() {
  // mkdtemp rewrites the XXXXXX in place inside pattern's buffer. That is why the buffer is passed
  // through data() and pattern is read back afterwards.
  std::string pattern = (fs::temp_directory_path() / "dv-engine-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
  // mkdtemp creates the folder as 0700. Widening it to 0755 lets a process running as another
  // user, such as an InChild child that dropped root, enter it and read it.
  fs::permissions(FPath, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TScratch::~TScratch() {
  // Every call here takes an error_code, so the destructor never throws, even when removal is
  // incomplete.
  std::error_code ignored;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(FPath, ignored); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  // The iterator does not visit the root itself, so the root is made writable on its own before
  // removal.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(FPath, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Binary mode writes the bytes unchanged. A failure at any point, such as a missing folder,
  // leaves the stream failed, and this check turns that into an exception.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened yields an empty string, not an exception.
  text << in.rdbuf();
  return text.str();
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // system returns a raw wait status. Only a normal exit gives its code, and a shell ended by a
  // signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MakeArchive(const std::string& recipe, const std::string& out) {
  // The recipe is passed unquoted, so it may span several shell words. ASSERT_EQ in a void helper
  // returns only from MakeArchive, and the calling test keeps running.
  ASSERT_EQ(0, Shell("python3 " + Quote(DV_ZIPMAKER) + " make " + recipe + " " + Quote(out))) << recipe;
}

std::vector<std::string> PythonCheck(const std::string& archive) {
  // 2>&1 brings Python's error output into the returned lines as well. pclose as the deleter
  // closes the pipe and reaps the child on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("python3 " + Quote(DV_ZIPMAKER) + " check " + Quote(archive) + " 2>&1").c_str(), "r"),
                                             pclose);
  std::vector<std::string> lines;
  if (!pipe) return lines;
  std::array<char, 4096> line{};
  // A line longer than 4095 characters comes back from fgets in pieces, and each piece is stored
  // as its own entry.
  while (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get())) {
    std::string text = line.data();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

TUnzipOptions ListOptions(const std::string& archive) {
  // A thread-local copy keeps lpszZipFN valid after return. A later ListOptions, TestOptions or
  // ExtractOptions on this thread repoints every earlier record's name at the new archive.
  static thread_local std::string name;
  name = archive;
  TUnzipOptions o{};
  o.fQuiet = 2;
  o.nvflag = 1;
  o.nfflag = 1;
  o.fPrivilege = 1;
  o.lpszZipFN = name.c_str();
  o.lpszExtractDir = "";
  return o;
}

TUnzipOptions TestOptions(const std::string& archive) {
  // Built on ListOptions, so it shares the same thread-local name. It then clears the two listing
  // flags and sets ntflag.
  TUnzipOptions o = ListOptions(archive);
  o.nvflag = 0;
  o.nfflag = 0;
  o.ntflag = 1;
  o.fQuiet = 1;
  o.C_flag = 1;
  return o;
}

TUnzipOptions ExtractOptions(const std::string& archive, const std::string& folder) {
  // The folder gets its own thread-local string, while the archive name still comes from
  // ListOptions. Both stay valid until the next builder call on this thread.
  static thread_local std::string target;
  target = folder;
  TUnzipOptions o = ListOptions(archive);
  o.nvflag = 0;
  o.nfflag = 0;
  o.fQuiet = 1;
  o.ndflag = 1;
  o.noflag = 1;
  o.C_flag = 1;
  o.lpszExtractDir = target.c_str();
  return o;
}

namespace {
std::vector<const char*> Pointers(const std::vector<std::string>& names) {
  // The pointers borrow from names, so names must outlive the result. Unzip and Zip keep both
  // alive for the whole engine call.
  std::vector<const char*> out;
  for (const auto& name : names) out.push_back(name.c_str());
  return out;
}
} // namespace

int Unzip(const TUnzipOptions& options, const std::vector<std::string>& includes,
          const std::vector<std::string>& excludes, const TEngineProgress* progress) {
  TUnzipCallbacks callbacks = UnzipCallbacks();
  auto in = Pointers(includes);
  auto out = Pointers(excludes);
  // An empty list is passed as a null pointer with count 0, not as data() of an empty vector.
  return Wiz_SingleEntryUnzipWithProgress(static_cast<int32_t>(in.size()), in.empty() ? nullptr : in.data(),
                                          static_cast<int32_t>(out.size()), out.empty() ? nullptr : out.data(),
                                          &options, &callbacks, progress);
}

TZipOptions AddOptions(char level) {
  TZipOptions o{};
  o.szTempDir = "";
  o.fExtra = -1;
  o.fVerbose = -1;
  o.fJunkDir = -1;
  o.fGrow = -1;
  o.fLevel = level;
  return o;
}

TZipOptions DeleteOptions() {
  TZipOptions o{};
  o.szTempDir = "";
  o.fDeleteEntries = -1;
  o.fLevel = '6';
  return o;
}

int Zip(const TZipOptions& options, const std::string& archive, const std::vector<std::string>& names,
        const TEngineProgress* progress) {
  TZipCallbacks callbacks = ZipCallbacks();
  // ZpInit installs the callbacks before ZpSetOptions. If the option record is refused, the call
  // returns -1 before ZpArchiveWithProgress runs.
  ZpInit(&callbacks);
  if (!ZpSetOptions(&options)) return -1;
  auto pointers = Pointers(names);
  return ZpArchiveWithProgress(static_cast<int32_t>(pointers.size()), archive.c_str(), pointers.data(), progress);
}

int InChild(const std::function<int()>& body, bool unprivileged) {
  // Flushes every stdio stream before fork, so text still buffered is not written twice, once by
  // each process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (unprivileged && geteuid() == 0) {
      // Group first, then user, because after setuid a non-root process may no longer change its
      // group. Exit code 120 marks a drop that failed.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
    }
    // _exit skips atexit handlers and static destructors in the child's copy of the parent.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A signal death maps to 128 plus the signal number, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> ListedNames(const std::string& archive) {
  // Resets the recorder itself, so an answer set before the call does not carry into this listing.
  // PK_WARN is accepted along with PK_OK.
  ResetRecorder();
  const int code = Unzip(ListOptions(archive));
  EXPECT_TRUE(code == PK_OK || code == PK_WARN) << code;
  std::vector<std::string> names;
  for (const auto& entry : Recorder().Listed) names.push_back(entry.Name);
  return names;
}

} // namespace dv::test
