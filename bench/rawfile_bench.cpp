// Throughput of the ngspice rawfile reader on a binary transient of 43
// vectors and 200,000 points (68.8 MB) written by the real ngspice: an RC
// ladder of 40 sections on steps of 1 ns. Beside it, one
// read() of the same data section into a fresh buffer, the least any reader
// of the file can do (what numpy.fromfile does). The reader runs both ways:
// into one std::vector per vector, and into one block of huge pages per plot
// (what corvantide_batch.read_rawfile uses), the latter also with the
// block's pages faulted in by one call before it is filled.
//
// The file is written to $CORVANTIDE_BENCH_DIR when it is set (and kept
// there, so that rawfile_compare.py can time other readers on it), otherwise
// to a temporary directory that is removed at the end. ngspice is
// $CORVANTIDE_NGSPICE, else /usr/bin/ngspice. Every iteration reads from the
// page cache (the file was just written and read).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "results/ngspice_rawfile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t vector_count = 43;
constexpr std::size_t point_count = 200'000;

fs::path bench_dir;
fs::path rawfile;
std::size_t data_offset = 0;

std::string ngspice() {
  const char* configured = std::getenv("CORVANTIDE_NGSPICE");
  return configured != nullptr && *configured != '\0' ? configured : "/usr/bin/ngspice";
}

// 40 RC sections driven by a pulse: 41 node voltages, the source current and
// the time. Steps of at most 1 ns and the breakpoints at the pulse's edges
// make exactly 200,000 points.
void write_ladder(const fs::path& netlist) {
  std::ofstream out(netlist);
  out << "rc ladder of 40 sections\nv1 n0 0 pulse(0 1 0 1n 1n 50u 100u)\n";
  for (int i = 1; i <= 40; ++i) {
    out << "r" << i << " n" << i - 1 << " n" << i << " 100\n";
    out << "c" << i << " n" << i << " 0 10p\n";
  }
  out << ".tran 1n 199.956u 0 1n\n.end\n";
}

bool run_ngspice(const fs::path& netlist, const fs::path& raw) {
  std::string program = ngspice();
  std::string batch = "-b", raw_flag = "-r", raw_path = raw.string(), netlist_path = netlist.string();
  char* argv[] = {program.data(), batch.data(), raw_flag.data(), raw_path.data(), netlist_path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t find_data_offset(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(65536, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  const std::size_t marker = head.find("\nBinary:\n");
  return marker == std::string::npos ? 0 : marker + 9;
}

void BM_RawfileBinary(benchmark::State& state) {
  for (auto _ : state) {
    auto result = cvn::read_ngspice_rawfile(rawfile.string());
    if (!result.ok() || result.data.size() != 1 || result.data[0].vectors.size() != vector_count ||
        result.data[0].vectors.back().values.size() != point_count) {
      state.SkipWithError(result.ok() ? "unexpected shape" : result.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(rawfile)));
}

// The block read: every vector in one mapping of huge pages; with
// state.range(0) the block's pages are faulted in at once before it is filled.
void BM_RawfileBlocks(benchmark::State& state) {
  cvn::RawfileReadOptions options;
  options.populate_blocks = state.range(0) != 0;
  for (auto _ : state) {
    auto result = cvn::read_ngspice_rawfile_blocks(rawfile.string(), options);
    if (!result.ok() || result.data.size() != 1 || result.data[0].values.size() != vector_count ||
        result.data[0].values.back().size() != point_count) {
      state.SkipWithError(result.ok() ? "unexpected shape" : result.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(rawfile)));
}

// One read() of the data section into a fresh, uninitialised buffer.
void BM_ReadDataSection(benchmark::State& state) {
  const std::size_t bytes = fs::file_size(rawfile) - data_offset;
  for (auto _ : state) {
    std::unique_ptr<double[]> values(new double[bytes / sizeof(double)]);
    const int fd = ::open(rawfile.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes) {
      const ssize_t n = ::pread(fd, reinterpret_cast<char*>(values.get()) + done, bytes - done,
                                static_cast<off_t>(data_offset + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (done != bytes) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(values.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_RawfileBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawfileBlocks)->ArgName("populate")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadDataSection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool keep_files = false;
  if (const char* dir = std::getenv("CORVANTIDE_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    bench_dir = dir;
    keep_files = true;
  } else {
    bench_dir = fs::temp_directory_path() / ("corvantide_rawfile_bench_" + std::to_string(::getpid()));
  }
  fs::create_directories(bench_dir);
  rawfile = bench_dir / "ladder.raw";
  if (!fs::exists(rawfile)) {
    write_ladder(bench_dir / "ladder.cir");
    if (!run_ngspice(bench_dir / "ladder.cir", rawfile)) {
      std::fprintf(stderr, "ngspice could not write %s (ngspice: %s)\n", rawfile.c_str(), ngspice().c_str());
      return 1;
    }
  }
  data_offset = find_data_offset(rawfile);
  if (data_offset == 0 || fs::file_size(rawfile) - data_offset != vector_count * point_count * sizeof(double)) {
    std::fprintf(stderr, "%s is not a binary rawfile of %zu vectors and %zu points\n", rawfile.c_str(),
                 vector_count, point_count);
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!keep_files) fs::remove_all(bench_dir);
  return 0;
}
