// Speed of the download path against standard tools, in one run:
//   - a download from a loopback server (1 GiB by default, VELT_BENCH_MB to
//     change) through download_game, side by side with `curl -o`;
//   - sha256_file against `sha256sum`;
//   - ZIP extraction per method against `7z x`.
// Each pair runs on the same data; compare the pairs' times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "download/download_task.h"
#include "download/zip.h"
#include "platform/fsutil.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace velt;

// VELT_BENCH_MB counts MiB, and the shift turns it into bytes: 64 gives 64 << 20 = 67,108,864.
// Unset, it is 1024, which is 1 GiB.
uint64_t bench_bytes() {
  const char* mb = std::getenv("VELT_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
}

// Serves `total` bytes of a repeated 1 MiB block.
testsupport::LoopbackServer::Handler bulk(uint64_t total) {
  // The handler ignores the request, a Range header included, and answers 200 with the whole body.
  return [total](const testsupport::Request&, testsupport::Conn& c) {
    std::string block(1 << 20, 'z');
    // 131 is odd, so the low byte runs through all 256 values before the pattern repeats.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n")) return;
    for (uint64_t sent = 0; sent < total; sent += block.size())
      if (!c.send(block.substr(0, static_cast<size_t>(std::min<uint64_t>(block.size(), total - sent))))) return;
  };
}

// Accepts and drops each message, so the download still builds its progress texts but nothing is
// delivered.
struct NullChannel : lib::ProgressChannel {
  bool send(const std::string&) override { return true; }
};

// The manager is new in each iteration, so no registration of "bench" carries over. The empty
// SHA-256 skips hashing, and the .bin address means the file is moved rather than unpacked; the
// time is therefore mostly transfer and disk writes, which is what curl does too.
void BM_DownloadGame(benchmark::State& state) {
  uint64_t total = bench_bytes();
  testsupport::LoopbackServer srv(bulk(total));
  for (auto _ : state) {
    testsupport::TestShell shell;
    download::DownloadManager m;
    download::TaskEnv env{shell, m, {}, {}};
    download::DownloadArgs a{std::make_shared<NullChannel>(), "bench", srv.url("/big.bin"), "1", "", "big.bin",
                             std::nullopt, std::nullopt};
    auto r = download::download_game(env, a);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
// Wall time is used because part of the work happens outside this thread, in the server or, for
// the tool benchmarks, in a child process whose CPU time would not be counted here.
BENCHMARK(BM_DownloadGame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Each iteration also pays for starting a shell and curl, a cost that weighs more when
// VELT_BENCH_MB is small.
void BM_CurlDownload(benchmark::State& state) {
  uint64_t total = bench_bytes();
  testsupport::LoopbackServer srv(bulk(total));
  for (auto _ : state) {
    testsupport::TempDir d;
    std::string cmd = "curl -s -o '" + (d.path() / "big.bin").string() + "' '" + srv.url("/big.bin") + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Writes 256 blocks of 1 MiB before the timed loop starts, so creating the data is not measured.
// `dir` must stay declared before `path`, whose initializer uses it.
struct BigFile {
  testsupport::TempDir dir;
  fs::path path = dir.path() / "f.bin";
  uint64_t size = 256ull << 20;
  BigFile() {
    std::string block(1 << 20, 'q');
    FILE* f = std::fopen(path.c_str(), "wb");
    for (uint64_t i = 0; i < size; i += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
};

void BM_Sha256File(benchmark::State& state) {
  BigFile f;
  for (auto _ : state) benchmark::DoNotOptimize(download::sha256_file(f.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  BigFile f;
  std::string cmd = "sha256sum '" + f.path.string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each name is both the stem of a test archive and the label in the report. The benchmarks below
// pick one by index, 3 being bzip2.zip, so a change in the number of entries needs DenseRange(0,
// 6) changed in both registrations.
const char* kMethods[] = {"stored", "deflate", "deflate64", "bzip2", "lzma", "zstd", "xz"};

// Every iteration extracts into a new directory, so no run meets files left by the one before.
void BM_Extract(benchmark::State& state) {
  fs::path zip = fs::path(QC_TEST_DATA_DIR) / (std::string(kMethods[state.range(0)]) + ".zip");
  state.SetLabel(kMethods[state.range(0)]);
  for (auto _ : state) {
    testsupport::TempDir out;
    Status st = download::extract_zip(zip, out.path());
    if (!st) state.SkipWithError(st.error().c_str());
  }
}
BENCHMARK(BM_Extract)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract7z(benchmark::State& state) {
  fs::path zip = fs::path(QC_TEST_DATA_DIR) / (std::string(kMethods[state.range(0)]) + ".zip");
  state.SetLabel(kMethods[state.range(0)]);
  for (auto _ : state) {
    testsupport::TempDir out;
    std::string cmd = "7z x -y -bd -o'" + out.path().string() + "' '" + zip.string() + "' > /dev/null";
    // A method that the installed 7z cannot handle is reported as an error for that index only;
    // the other methods still run.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("7z could not extract this method");
  }
}
BENCHMARK(BM_Extract7z)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
