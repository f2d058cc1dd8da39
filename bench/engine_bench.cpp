// A small driver for timing the engines from the command line (bench/engines.sh runs it
// under hyperfine beside unzip, zip and 7z).
//   dv_engine_bench list ARCHIVE
//   dv_engine_bench test ARCHIVE
//   dv_engine_bench extract ARCHIVE FOLDER
//   dv_engine_bench add-folder FOLDER ARCHIVE LEVEL
// Exits with the engine's result code.

#include "engine/ZipEngine.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

unsigned long gEntries = 0;

void CountEntry(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, char, const char*,
                const char*, uint32_t, char) {
  ++gEntries;
}

int PrintError(const char* text, uint32_t size) {
  std::fwrite(text, 1, size, stderr);
  return static_cast<int>(size);
}

int Usage() {
  std::fprintf(stderr, "usage: dv_engine_bench list|test ARCHIVE | extract ARCHIVE FOLDER | add-folder FOLDER ARCHIVE LEVEL\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command == "add-folder") {
    if (argc != 5 || std::strlen(argv[4]) != 1) return Usage();
    const std::string archive = argv[3];
    TZipCallbacks callbacks{};
    callbacks.print = PrintError;
    ZpInit(&callbacks);
    TZipOptions options{};
    options.fExtra = -1;
    options.fQuiet = -1;
    options.fRecurse = 1;
    options.fLevel = argv[4][0];
    options.szRootDir = argv[2];
    if (!ZpSetOptions(&options)) return Usage();
    const char* names[] = {"."};
    return ZpArchive(1, archive.c_str(), names);
  }
  TUnzipCallbacks callbacks{};
  callbacks.print = PrintError;
  callbacks.SendApplicationMessage = CountEntry;
  TUnzipOptions options{};
  options.fQuiet = 2;
  options.fPrivilege = 1;
  options.lpszZipFN = argv[2];
  options.lpszExtractDir = "";
  if (command == "list") {
    options.nvflag = 1;
  } else if (command == "test") {
    options.ntflag = 1;
  } else if (command == "extract" && argc == 4) {
    options.ndflag = 1;
    options.noflag = 1;
    options.lpszExtractDir = argv[3];
  } else {
    return Usage();
  }
  const int code = Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, &callbacks);
  if (command == "list") std::printf("%lu entries\n", gEntries);
  return code;
}
