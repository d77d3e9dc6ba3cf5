// What reading an install's manifest costs the uninstall: Load (read and
// parse, lines alike made one) and Filter (each item judged, kept) of a
// manifest of distinct lines of 64 KiB to 1 MiB (the largest the installer
// reads), beside the way lines alike were once found (each line compared
// with every earlier item) on the same 64 KiB and 256 KiB texts. The ratios
// at the end: a cost linear in the manifest's length gives about 4 for
// 256 KiB / 64 KiB and 2 for 1 MiB / 512 KiB (1 MiB / 64 KiB is more than
// 16 where the larger lists no longer fit the caches); the earlier way
// about 16 for 256 KiB / 64 KiB.
//
//   build/release/bench/installer_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CQVUpdateManifest.h"
#include "QVBenchPairs.h"

namespace {

// A manifest file of distinct file lines, at most `bytes` long.
std::string WriteManifest(size_t bytes)
{
    const char* tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") +
        "/qvbench-manifest-" + std::to_string(getpid()) + "-" + std::to_string(bytes);
    std::string text = QV_UPDATE_MANIFEST_HEADER;
    for (size_t i = 0;; ++i) {
        const std::string line =
            "file\t/home/user/.local/lib/quovanta/f" + std::to_string(i) + "\n";
        if (text.size() + line.size() > bytes)
            break;
        text += line;
    }
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void BM_ManifestLoad(benchmark::State& state)
{
    const std::string path = WriteManifest(size_t(state.range(0)));
    size_t items = 0;
    for (auto _ : state) {
        CQVUpdateManifest manifest;
        if (manifest.Load(path) != QVManifestFile::Ours) {
            state.SkipWithError("the manifest did not read");
            break;
        }
        manifest.Filter([](QVManifestItem&) { return true; });
        items = manifest.All().size();
        benchmark::DoNotOptimize(items);
    }
    unlink(path.c_str());
    state.counters["items"] = double(items);
}
BENCHMARK(BM_ManifestLoad)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// The earlier way: each line compared with every item before it.
void BM_ManifestScan(benchmark::State& state)
{
    const std::string path = WriteManifest(size_t(state.range(0)));
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    unlink(path.c_str());
    size_t items = 0;
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> list;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            if (line.empty() || line[0] == '#' || tab == std::string::npos)
                continue;
            std::pair<std::string, std::string> item(line.substr(0, tab), line.substr(tab + 1));
            bool listed = false;
            for (const auto& earlier : list)
                listed = listed || (earlier.first == item.first && earlier.second == item.second);
            if (!listed)
                list.push_back(std::move(item));
        }
        items = list.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = double(items);
}
BENCHMARK(BM_ManifestScan)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

void PrintRatio(QVBestReporter& r, const char* what, const char* big, const char* small)
{
    const double b = r.best[big], s = r.best[small];
    if (b > 0 && s > 0)
        std::printf("%-36s %8.1f\n", what, b / s);
}

} // namespace

int main(int argc, char** argv)
{
    QVBestReporter reporter;
    return qvBenchRunPaired(argc, argv, &reporter, [&reporter] {
        std::printf("\nratios of the fastest repetitions\n");
        PrintRatio(reporter, "Load 256 KiB / 64 KiB", "BM_ManifestLoad/262144",
                   "BM_ManifestLoad/65536");
        PrintRatio(reporter, "Load 1 MiB / 64 KiB", "BM_ManifestLoad/1048576",
                   "BM_ManifestLoad/65536");
        PrintRatio(reporter, "Load 1 MiB / 512 KiB", "BM_ManifestLoad/1048576",
                   "BM_ManifestLoad/524288");
        PrintRatio(reporter, "earlier way 256 KiB / 64 KiB", "BM_ManifestScan/262144",
                   "BM_ManifestScan/65536");
        PrintRatio(reporter, "earlier way / Load, 256 KiB", "BM_ManifestScan/262144",
                   "BM_ManifestLoad/262144");
    });
}
