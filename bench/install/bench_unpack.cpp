// Unpacking one archive part of 1 GiB: zstd decompression streamed into the tar, extracted
// into files and both files removed, as the installer does it; and the two halves alone. The data
// are float16 values of weight-like spread, so they compress as the real parts do. Everything
// lives in one temporary folder ($TAVIK_BENCH_DIR, else the system's), removed at the end.
//   build/bin/bench_unpack --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "install/file_handle.h"
#include "install/tar_extractor.h"
#include "install/tar_writer.h"
#include "install/unpack_archive.h"
#include "install/zstd_decompress.h"
#include "install/zstd_file_writer.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;
using namespace tavik::install;

namespace {

constexpr uint64_t kPartBytes = 1ull << 30;
constexpr uint64_t kFileBytes = 64ull << 20;

fs::path benchFolder() {
  const char* base = std::getenv("TAVIK_BENCH_DIR");
  return base != nullptr ? fs::path(base) : fs::path();
}

struct Fixture {
  const tavik::testsupport::ScratchFolder scratch{"tavik-bench-unpack", benchFolder()};
  const fs::path folder = scratch.root();
  const fs::path compressed = folder / "source.tzst";
  const fs::path tar = folder / "source.tar";
  uint64_t tarBytes = 0;

  Fixture() {

    // Weight-like float16: sign, exponents of values around 0.001..0.1, random mantissas.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      return state;
    };
    std::vector<uint16_t> values(kFileBytes / 2);
    ZstdFileWriter zstd(compressed, 3, static_cast<int>(std::thread::hardware_concurrency()));
    FileHandle plain = FileHandle::open(tar, O_WRONLY | O_CREAT | O_TRUNC);
    TarWriter writer([&](std::span<const std::byte> bytes) {
      zstd.write(bytes);
      plain.writeAll(bytes);
    });
    writer.addFolder("Part_0/");
    for (uint64_t n = 0; n < kPartBytes / kFileBytes; ++n) {
      for (uint16_t& v : values) {
        uint64_t r = next();
        v = static_cast<uint16_t>(((r & 1) << 15) | ((5 + (r >> 1) % 7) << 10) | ((r >> 8) & 0x3ff));
      }
      writer.addFile("Part_0/weights_" + std::to_string(n) + ".bin", std::as_bytes(std::span(values)));
    }
    writer.finish();
    zstd.finish();
    plain.close();
    tarBytes = writer.written();
  }
};

Fixture* fixture = nullptr;

void clearExtracted() { fs::remove_all(fixture->folder / "Part_0"); }

void BM_UnpackArchive(benchmark::State& state) {
  fs::path input = fixture->folder / "Part_0.tzst";
  for (auto _ : state) {
    state.PauseTiming();
    clearExtracted();
    fs::create_hard_link(fixture->compressed, input);  // unpacking removes its input
    state.ResumeTiming();
    unpackArchive(input, fixture->folder);
  }
  state.SetBytesProcessed(static_cast<int64_t>(fixture->tarBytes * state.iterations()));
  state.counters["compressed_MB"] = static_cast<double>(fs::file_size(fixture->compressed)) / 1e6;
}

// Decompression alone: from the compressed bytes in memory, the output dropped.
void BM_Decompress(benchmark::State& state) {
  FileHandle file = FileHandle::open(fixture->compressed, O_RDONLY);
  std::vector<std::byte> bytes(file.size());
  file.readAt(0, bytes);
  for (auto _ : state) {
    size_t fed = 0;
    uint64_t out = decompressZstd(
        [&](std::span<std::byte> into) {
          size_t count = std::min(into.size(), bytes.size() - fed);
          std::copy_n(bytes.data() + fed, count, into.data());
          fed += count;
          return count;
        },
        [](std::span<const std::byte> chunk) { benchmark::DoNotOptimize(chunk.data()); });
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(fixture->tarBytes * state.iterations()));
}

void BM_ExtractTar(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    clearExtracted();
    state.ResumeTiming();
    TarExtractor::extract(fixture->tar, fixture->folder);
  }
  state.SetBytesProcessed(static_cast<int64_t>(fixture->tarBytes * state.iterations()));
}

BENCHMARK(BM_UnpackArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExtractTar)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture made;
  fixture = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
