// The cost of the plug-in host against loading plug-ins into the process: listing a folder
// of many plug-ins (each loaded twice, as the tester and dvcheck do) and one signature call
// of a loaded plug-in on a small file. Prints the medians and, per call, what the host adds
// and the ratio hosted/in process.
//
// usage: dv_plugin_bench [PLUGINS] [ROUNDS] [CALLS]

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

#include "plugin/CrcPlugIn.h"

#include "bench/BenchScratch.h"

namespace fs = std::filesystem;

namespace {

double TimeMs(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds alternate between the two ways, so that drift of the machine hits both alike.
void Compare(const char* name, int rounds, double perRound, const std::function<void(dv::TCrcPlugIn&)>& call) {
  dv::TCrcPlugIn hosted(dv::TPlugInIsolation::HostProcess), inProcess(dv::TPlugInIsolation::InProcess);
  std::vector<double> hostedMs, inProcessMs;
  for (int i = 0; i <= rounds; ++i) {
    const double h = TimeMs([&] { call(hosted); });
    const double p = TimeMs([&] { call(inProcess); });
    if (i == 0) continue; // warm-up
    hostedMs.push_back(h);
    inProcessMs.push_back(p);
  }
  const double h = Median(hostedMs), p = Median(inProcessMs);
  std::printf("%-34s hosted %9.3f ms | in process %9.3f ms | host adds %8.3f ms per item | ratio %.1f\n", name, h,
              p, (h - p) / perRound, h / p);
}

} // namespace

int main(int argc, char** argv) {
  const int plugIns = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 2000;
  TScratch scratch;
  const fs::path plugIn = fs::path(DV_DEMO_DIR) / "crc32.so";
  for (int i = 0; i < plugIns; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%05d.so", i);
    fs::copy_file(plugIn, scratch.Path() / name);
  }
  const std::string sample = (scratch.Path() / "sample.txt").string();
  std::ofstream(sample) << "a small file to sign\n";
  fs::current_path(scratch.Path());

  std::printf("%d plug-ins (copies of crc32.so), median of %d rounds; %d signature calls\n", plugIns, rounds, calls);
  Compare("list the folder (2 loads each)", rounds, plugIns, [](dv::TCrcPlugIn& loader) {
    loader.Unload();
    for (const auto& name : dv::PlugInFileNames(".")) {
      loader.SetFileName(name);
      loader.Load();
    }
  });
  Compare("signature of a small file", rounds, calls, [&](dv::TCrcPlugIn& loader) {
    if (!loader.Handle()) loader.SetFileName("p00000.so");
    for (int i = 0; i < calls; ++i) loader.CallSignature(sample);
  });
  return 0;
}
