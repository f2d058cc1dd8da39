#pragma once
// Plug-ins built for 32-bit Windows: telling such a file from a native library, and the Wine
// session their host (dvhost32.exe) runs in. The session uses a private Wine prefix under
// the user's cache folder, made on first use, and keeps its Wine server running while it is
// held (through a host that waits for nothing but the session's end), so that each host
// starts in a few hundredths of a second. Several programs of ours share prefix and server.

#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace dv {

enum class TLibraryFormat {
  Native,    // an ELF file, or anything that is not a Windows file: the system's loader judges
  Windows32, // a PE file for i386: the Windows host under Wine
  Foreign,   // a Windows file that no host of ours can open
};

struct TLibraryFileFormat {
  TLibraryFormat Format = TLibraryFormat::Native;
  // For Foreign: what the file is, such as "a 64-bit Windows DLL".
  std::string Reason;
};

// Reads the file's headers; a file that cannot be read counts as native (opening it says why).
TLibraryFileFormat LibraryFileFormat(const std::string& path);

// The Windows host: $DV_HOST32, else dvhost32.exe beside the native host; empty when neither
// is there.
std::string WindowsHostProgram();

// Why Windows plug-ins cannot run here when Wine is missing.
inline constexpr const char* SWineMissing = "Wine is not installed: run scripts/setup --windows-plugins";

class TWineSession {
public:
  // The session of this process: made when first asked for, ended when its last holder lets
  // it go (its server with it).
  static std::shared_ptr<TWineSession> Get();

  TWineSession() = default;
  ~TWineSession();
  TWineSession(const TWineSession&) = delete;
  TWineSession& operator=(const TWineSession&) = delete;

  // Makes the prefix the first time (some seconds; the user interface keeps handling its
  // messages) and starts the keeper. Empty when hosts can start, else why they cannot.
  std::string Prepare();

  // How to start one host in this session (once Prepare succeeded): through the native
  // host, which makes it end with this process.
  const std::string& Program() const { return FLauncher; }
  std::vector<std::string> Arguments() const { return WineRuns({FHost}); }
  const std::vector<std::string>& Environment() const { return FEnvironment; }
  const std::string& Prefix() const { return FPrefix; }

private:
  // The launcher's arguments that run `command` under Wine.
  std::vector<std::string> WineRuns(const std::vector<std::string>& command) const;
  std::string DoPrepare();
  std::string MakePrefix();
  std::string StartKeeper();
  std::string TryKeeper();

  bool FPrepared = false;
  std::string FProblem;
  std::string FWine, FWineServer;
  std::string FLauncher; // the native host, which starts every Wine process of ours
  std::string FHost;     // dvhost32.exe
  std::string FPrefix;
  std::vector<std::string> FEnvironment;
  std::unique_ptr<os::TChildProcess> FKeeper;
  os::TFileDescriptor FKeeperInput; // its end is the keeper's
};

} // namespace dv
