// Folder scan throughput (files per second) on a generated tree, side by side with a plain
// one-thread reference doing the same work (walk, one read of at most 64 KiB, SHA-256 per file) and
// with `find DIR -type f -print0 | xargs -0 sha256sum` (the same work on files of at most 64 KiB).
// Every variant runs on a warm page cache; compare the ratios, not the absolute numbers.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "file_watcher/scanner.h"

namespace {
namespace fs = std::filesystem;

fs::path g_small;  // 20,000 files of at most 64 KiB in nested folders
fs::path g_large;  // a few large files
std::size_t g_small_count = 0;

void make_trees(const fs::path& root) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> size(64, 16 * 1024);
  std::string data(65'536, '\0');
  for (auto& c : data)
    c = static_cast<char>(rng());
  g_small = root / "small";
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      const fs::path d = g_small / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      fs::create_directories(d);
      for (int f = 0; f < 100; ++f) {
        // Mostly small files, every 50th a full 64 KiB block.
        const std::size_t n = f % 50 == 0 ? data.size() : static_cast<std::size_t>(size(rng));
        std::ofstream(d / ("f" + std::to_string(f) + ".txt"), std::ios::binary).write(data.data(), n);
        ++g_small_count;
      }
    }
  }
  g_large = root / "large";
  fs::create_directories(g_large / "x");
  std::string big(32 << 20, 'q');
  for (int i = 0; i < 4; ++i)
    std::ofstream(g_large / "x" / ("big" + std::to_string(i) + ".bin"), std::ios::binary) << big;
}

// The plain reference: one thread, readdir walk, stat, one 64 KiB read, SHA-256.
std::size_t plain_scan(const fs::path& dir, std::vector<unsigned char>& buf) {
  std::size_t count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      count += plain_scan(p, buf);
      continue;
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0, md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
    ++count;
  }
  ::closedir(d);
  return count;
}

void BM_ScanDirectory(benchmark::State& state, const fs::path* root) {
  std::size_t files = 0;
  for (auto _ : state) {
    auto entries = orvane::file_watcher::scan_directory(root->string());
    files = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

void BM_PlainReference(benchmark::State& state, const fs::path* root) {
  std::vector<unsigned char> buf(65'536);
  std::size_t files = 0;
  for (auto _ : state)
    files = plain_scan(*root, buf);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

void BM_FindXargsSha256sum(benchmark::State& state) {
  const std::string cmd = "find '" + g_small.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pipeline failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_small_count));
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/orvane-bench-scan-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  make_trees(root);
  if (orvane::file_watcher::scan_directory(g_small.string()).size() != g_small_count) {
    std::cerr << "scan of the generated tree is incomplete\n";
    return 1;
  }
  benchmark::RegisterBenchmark("scan_directory/small_20k", BM_ScanDirectory, &g_small)->UseRealTime();
  benchmark::RegisterBenchmark("plain_reference/small_20k", BM_PlainReference, &g_small)->UseRealTime();
  benchmark::RegisterBenchmark("find_xargs_sha256sum/small_20k", BM_FindXargsSha256sum)->UseRealTime();
  benchmark::RegisterBenchmark("scan_directory/large_4x32MiB", BM_ScanDirectory, &g_large)->UseRealTime();
  benchmark::RegisterBenchmark("plain_reference/large_4x32MiB", BM_PlainReference, &g_large)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
