// The cost of running engine calls on a worker thread with the non-spinning wait, against
// calling the engines on the caller's thread (FUseThread false): List and Test of an
// archive of many small entries, and of one tiny entry, where the thread's start and the
// wait are all there is beside the engine. Prints medians and the ratios threaded/direct.
//
// usage: dv_archive_bench [ENTRIES] [ROUNDS]

#include "archive/dvZip.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TScratch {
public:
  TScratch() {
    std::string pattern = (fs::temp_directory_path() / "dvbenchXXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TScratch() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const fs::path& Path() const { return FPath; }

private:
  fs::path FPath;
};

double MedianMs(int rounds, const std::function<void()>& call) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void Compare(const char* name, int rounds, const std::function<void()>& call) {
  auto& zip = *dv::GlobalZip;
  zip.FUseThread = false;
  call(); // warm-up
  const double direct = MedianMs(rounds, call);
  zip.FUseThread = true;
  call();
  const double threaded = MedianMs(rounds, call);
  std::printf("%-22s threaded %9.3f ms | direct %9.3f ms | ratio %.3f\n", name, threaded, direct, threaded / direct);
}

} // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  dv::TGlobalZipScope scope;
  auto& zip = *dv::GlobalZip;
  TScratch scratch;
  const fs::path source = scratch.Path() / "src";
  for (int i = 0; i < entries; ++i) {
    const fs::path folder = source / ("d" + std::to_string(i % 20));
    fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << std::string(200 + i % 1000, char('a' + i % 26));
  }
  const std::string many = (scratch.Path() / "many.zip").string();
  zip.AddFolder(source.string(), many);
  const std::string tiny = (scratch.Path() / "tiny.zip").string();
  const std::string one = (scratch.Path() / "one.txt").string();
  std::ofstream(one) << "x";
  zip.AddFile(tiny, one);

  std::printf("%d entries, median of %d rounds\n", entries, rounds);
  Compare("list, many entries", rounds, [&] {
    dv::TArchiveItems items;
    zip.List(many, items);
  });
  Compare("test, many entries", rounds, [&] { zip.Test(many); });
  Compare("list, one entry", rounds * 20, [&] {
    dv::TArchiveItems items;
    zip.List(tiny, items);
  });
  Compare("test, one entry", rounds * 20, [&] { zip.Test(tiny); });
  return 0;
}
