// The cost of the plug-in host against loading plug-ins into the process: listing a folder
// of many plug-ins (each loaded twice, as the tester and dvcheck do) and one signature call
// of a loaded plug-in on a small file. Prints the medians and, per call, what the host adds
// and the ratio hosted/in process.
//
// With --windows: the same example plug-in built as a 32-bit Windows DLL, in the Windows
// host under Wine (its server kept warm by the session), against the native host.
//
// usage: dv_plugin_bench [--windows] [PLUGINS] [ROUNDS] [CALLS]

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

// The two ways compared: the first is measured against the second.
struct TWays {
  const char* First;
  const char* Second;
  dv::TPlugInIsolation SecondIsolation;
  const char* FirstSuffix;  // the plug-in files each way loads
  const char* SecondSuffix;
};

// Rounds alternate between the two ways, so that drift of the machine hits both alike.
void Compare(const TWays& ways, const char* name, int rounds, double perRound,
             const std::function<void(dv::TCrcPlugIn&, const char* suffix)>& call) {
  dv::TCrcPlugIn first(dv::TPlugInIsolation::HostProcess), second(ways.SecondIsolation);
  std::vector<double> firstMs, secondMs;
  for (int i = 0; i <= rounds; ++i) {
    const double f = TimeMs([&] { call(first, ways.FirstSuffix); });
    const double s = TimeMs([&] { call(second, ways.SecondSuffix); });
    if (i == 0) continue; // warm-up
    firstMs.push_back(f);
    secondMs.push_back(s);
  }
  const double f = Median(firstMs), s = Median(secondMs);
  std::printf("%-34s %s %9.3f ms | %s %9.3f ms | adds %8.3f ms per item | ratio %.1f\n", name, ways.First, f,
              ways.Second, s, (f - s) / perRound, f / s);
}

} // namespace

int main(int argc, char** argv) {
  const bool windows = argc > 1 && std::string(argv[1]) == "--windows";
  if (windows) --argc, ++argv;
  const int plugIns = argc > 1 ? std::atoi(argv[1]) : (windows ? 100 : 1000);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int calls = argc > 3 ? std::atoi(argv[3]) : (windows ? 500 : 2000);
  const TWays ways = windows ? TWays{"Wine host", "native host", dv::TPlugInIsolation::HostProcess, ".dll", ".so"}
                             : TWays{"hosted", "in process", dv::TPlugInIsolation::InProcess, ".so", ".so"};
  TScratch scratch;
  // Each way lists a folder of its own.
  for (const char* suffix : {ways.FirstSuffix, ways.SecondSuffix}) {
    const fs::path folder = scratch.Path() / (suffix + 1);
    if (fs::exists(folder)) continue;
    fs::create_directory(folder);
    const fs::path plugIn = fs::path(DV_DEMO_DIR) / (std::string("crc32") + suffix);
    for (int i = 0; i < plugIns; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%05d%s", i, suffix);
      fs::copy_file(plugIn, folder / name);
    }
  }
  const std::string sample = (scratch.Path() / "sample.txt").string();
  std::ofstream(sample) << "a small file to sign\n";

  std::printf("%d plug-ins (copies of crc32%s), median of %d rounds; %d signature calls\n", plugIns,
              ways.FirstSuffix, rounds, calls);
  Compare(ways, "list the folder (2 loads each)", rounds, plugIns, [&](dv::TCrcPlugIn& loader, const char* suffix) {
    loader.Unload();
    const std::string folder = (scratch.Path() / (suffix + 1)).string();
    loader.SetPath(folder);
    for (const auto& name : dv::PlugInFileNames(folder)) {
      loader.SetFileName(name);
      loader.Load();
    }
  });
  Compare(ways, "signature of a small file", rounds, calls, [&](dv::TCrcPlugIn& loader, const char* suffix) {
    if (!loader.Handle()) {
      loader.SetPath((scratch.Path() / (suffix + 1)).string());
      loader.SetFileName(std::string("p00000") + suffix);
    }
    for (int i = 0; i < calls; ++i) loader.CallSignature(sample);
  });
  return 0;
}
