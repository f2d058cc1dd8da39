// Runs one engine call in a fresh process whose address space may grow only by EXTRA
// bytes, and exits with the engine's result code.
//   dv_engine_memory_probe EXTRA zip ARCHIVE FILE
//   dv_engine_memory_probe EXTRA unzip ARCHIVE

#include "engine/ZipEngine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) return 120;
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + std::atol(argv[1]));
  if (std::strcmp(argv[2], "zip") == 0 && argc == 5) {
    TZipOptions options{};
    options.fJunkDir = -1;
    options.fExtra = -1;
    options.fLevel = '9';
    ZpSetOptions(&options);
    const char* names[] = {argv[4]};
    rlimit space{limit, limit};
    setrlimit(RLIMIT_AS, &space);
    return ZpArchive(1, argv[3], names);
  }
  if (std::strcmp(argv[2], "unzip") == 0) {
    TUnzipOptions options{};
    options.ntflag = 1;
    options.fQuiet = 2;
    options.lpszZipFN = argv[3];
    rlimit space{limit, limit};
    setrlimit(RLIMIT_AS, &space);
    return Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, nullptr);
  }
  return 120;
}
