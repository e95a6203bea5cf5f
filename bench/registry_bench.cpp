// Speed of the registry file: Load and Save of generated registries, beside
// libyaml's bare event scan of the same bytes as the yardstick for Load; and
// Update called from many threads at once, whose changes share saves.
//
//   registry_bench                         run the benchmarks
//   registry_bench --write-fixture N PATH  write a registry of N nodes to PATH
//   registry_bench --load-rss PATH         load PATH once, print peak RSS growth
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unordered_set>

#include "registry/nodes_yaml.h"
#include "registry/registry.h"
#include "registry/store.h"

namespace brenlow {
namespace {

std::vector<Node> Generate(int count) {
  static const char* kGpus[] = {
      "RTX 5090", "ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)",
      "AMD Radeon PRO W7900", "Apple M3 Max"};
  static const char* kOses[] = {"Ubuntu 24.04", "Windows 10/11", "macOS", "Debian 12"};
  std::mt19937_64 rng(42);
  auto hex = [&](int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s += kHex[rng() & 15];
    return s;
  };
  std::vector<Node> nodes;
  nodes.reserve(count);
  // Eight hex digits collide within a hundred thousand draws; a registry
  // holds each ID once, so a repeated one is drawn again.
  std::unordered_set<std::string> ids;
  for (int i = 0; i < count; ++i) {
    Node n;
    do {
      n.ID = "node-" + hex(8);
    } while (!ids.insert(n.ID).second);
    n.Name = "body-" + std::to_string(i);
    n.Hostname = n.Name + ".render.local";
    n.IP = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
    n.District = i % 3 == 0 ? "north" : "south";
    n.Venue = "hall-" + std::string(1, static_cast<char>('a' + i % 5));
    n.GPU = kGpus[i % 4];
    n.OS = kOses[i % 4];
    n.Status = i % 4 == 0 ? "pending" : "approved";
    n.Token = hex(64);
    n.CreatedAt = FromCivil(2026, 2, 1 + i % 28, i % 24, i % 60, i % 60,
                            static_cast<int32_t>(rng() % 1000000000), 3600);
    if (n.Status == "approved") {
      n.ApprovedAt = FromCivil(2026, 3, 1 + i % 28, i % 24, i % 60, i % 60,
                               static_cast<int32_t>(rng() % 1000000000), 3600);
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::string FixtureDir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenlow-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// The registry file of `count` generated nodes, written once per size.
const std::string& Fixture(int count) {
  static std::map<int, std::string> paths;
  auto it = paths.find(count);
  if (it != paths.end()) return it->second;
  Store s(FixtureDir() + "/nodes-" + std::to_string(count) + ".yaml");
  s.Nodes = Generate(count);
  if (!s.Save()) std::abort();
  return paths[count] = s.Path();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_LibyamlEventScan(benchmark::State& state) {
  const std::string text = ReadAll(Fixture(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_event_t event;
    bool done = false;
    while (!done) {
      if (!yaml_parser_parse(&parser, &event)) std::abort();
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Load(benchmark::State& state) {
  const std::string& path = Fixture(static_cast<int>(state.range(0)));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    Result<Store> s = Store::Load(path);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->List().data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Serialize(benchmark::State& state) {
  const std::vector<Node> nodes = Generate(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    Status s = WriteNodesYaml(nodes, [&](std::string_view chunk) -> Status {
      bytes += static_cast<int64_t>(chunk.size());
      benchmark::DoNotOptimize(chunk.data());
      return {};
    });
    if (!s) std::abort();
  }
  state.SetBytesProcessed(bytes);
}

// The whole save: serialise, temporary file, fsync, rename, directory fsync.
void BM_Save(benchmark::State& state) {
  Store s(FixtureDir() + "/save-" + std::to_string(state.range(0)) + ".yaml");
  s.Nodes = Generate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!s.Save()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(s.Path())));
}

// Enrollments through Update from many threads at once on a registry that
// starts at 1,000 nodes: the durable path of POST /api/v1/enroll without
// HTTP. Each iteration returns once its node is saved; changes_per_save shows
// how many enrollments each save carried.
void BM_UpdateTogether(benchmark::State& state) {
  // Made by the first thread before the timed loop, whose start every
  // thread waits for.
  static std::unique_ptr<Registry> registry;
  static CommitCounts before;
  if (state.thread_index() == 0) {
    Store s(FixtureDir() + "/together-" + std::to_string(state.threads()) + ".yaml");
    s.Nodes = Generate(1000);
    if (!s.Save()) std::abort();
    registry = std::make_unique<Registry>(s.Path());
    before = registry->CommitStats();
  }
  const std::string prefix = "bench-" + std::to_string(state.thread_index()) + "-";
  int64_t i = 0;
  for (auto _ : state) {
    Node n;
    n.Name = prefix + std::to_string(i++);
    n.IP = "10.0.0.1";
    n.District = "north";
    auto added = registry->Update([&](Store& s) -> Status {
      Result<Node*> stored = s.Add(std::move(n));
      if (!stored) return Fail(stored.error());
      return {};
    });
    if (!added) std::abort();
  }
  if (state.thread_index() == 0) {
    const CommitCounts after = registry->CommitStats();
    const double saves = static_cast<double>(after.saves - before.saves);
    state.counters["changes_per_save"] =
        saves > 0 ? static_cast<double>(after.changes - before.changes) / saves : 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LibyamlEventScan)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateTogether)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace
}  // namespace brenlow

int main(int argc, char** argv) {
  using namespace brenlow;
  if (argc == 4 && std::strcmp(argv[1], "--write-fixture") == 0) {
    Store s(argv[3]);
    s.Nodes = Generate(std::atoi(argv[2]));
    if (auto st = s.Save(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--load-rss") == 0) {
    const long before = PeakRssKiB();
    Result<Store> s = Store::Load(argv[2]);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
    const long after = PeakRssKiB();
    const auto size = std::filesystem::file_size(argv[2]);
    std::printf("nodes=%zu file=%.1f MiB peak RSS growth=%.1f MiB ratio=%.2f\n", s->List().size(),
                size / 1048576.0, (after - before) / 1024.0, (after - before) * 1024.0 / size);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
