// The cost of running engine calls on a worker thread with the non-spinning wait, against
// calling the engines on the caller's thread (FUseThread false): List and Test of an
// archive of many small entries, and of one tiny entry, where the thread's start and the
// wait are all there is beside the engine. Prints the medians of wall and CPU time and the
// ratios threaded/direct.
//
// usage: dv_archive_bench [ENTRIES] [ROUNDS]

#include "archive/dvZip.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchScratch.h"

namespace fs = std::filesystem;

namespace {

struct TSample {
  double WallMs, CpuMs; // CPU of the whole process: caller and worker
};

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TSample Time(const std::function<void()>& call) {
  const double cpu = ProcessCpuMs();
  const auto start = std::chrono::steady_clock::now();
  call();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          ProcessCpuMs() - cpu};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds alternate between the two ways, so that drift of the machine hits both alike.
// Wall time includes the two hand-overs between threads, which wait for a free core on a
// busy machine; CPU time is what the thread and the wait cost.
void Compare(const char* name, int rounds, const std::function<void()>& call) {
  auto& zip = *dv::GlobalZip;
  std::vector<double> directWall, directCpu, threadedWall, threadedCpu;
  for (int i = 0; i <= rounds; ++i) {
    zip.FUseThread = false;
    const TSample d = Time(call);
    zip.FUseThread = true;
    const TSample t = Time(call);
    if (i == 0) continue; // warm-up
    directWall.push_back(d.WallMs);
    directCpu.push_back(d.CpuMs);
    threadedWall.push_back(t.WallMs);
    threadedCpu.push_back(t.CpuMs);
  }
  const double tw = Median(threadedWall), tc = Median(threadedCpu), dw = Median(directWall), dc = Median(directCpu);
  std::printf("%-20s threaded %8.3f ms (cpu %8.3f) | direct %8.3f ms (cpu %8.3f) | ratio wall %.2f, cpu %.2f\n",
              name, tw, tc, dw, dc, tw / dw, tc / dc);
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
