// Throughput of the result readers on large files: a wrdata AC file of
// 1,000,000 rows and a PSF ASCII transient of 1,000,000 time points.
//
// The files are written to $CORVANTIDE_BENCH_DIR when it is set (and kept
// there, so that reader_numpy_compare.py can time numpy on the same file),
// otherwise to a temporary directory that is removed at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "results/psf_ascii_readers.h"
#include "sessions/ngspice_wrdata.h"

namespace {

namespace fs = std::filesystem;

constexpr int rows = 1'000'000;

fs::path bench_dir;
bool keep_files = false;

// Rows as ngspice's wrdata writes them: %e-style columns, two blanks apart.
void write_wrdata_ac(const fs::path& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::abort();
  for (int i = 0; i < rows; ++i) {
    const double f = std::pow(10.0, 9.0 * i / rows);
    const double x = f / 1e3;
    const double re = 1.0 / (1.0 + x * x);
    const double im = -x / (1.0 + x * x);
    std::fprintf(out, " %.8e  %.8e %.8e \n", f, re, im);
  }
  std::fclose(out);
}

// The layout the simulator writes: header, type, sweep and trace sections,
// then per time point a time row and one row per trace.
void write_psf_tran(const fs::path& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::abort();
  std::fputs(
      "HEADER\n\"PSFversion\" \"1.00\"\n\"analysis type\" \"tran\"\nTYPE\n"
      "\"sweep\" FLOAT DOUBLE PROP(\n\"key\" \"sweep\"\n)\n"
      "\"V\" FLOAT DOUBLE PROP(\n\"units\" \"V\"\n)\n"
      "SWEEP\n\"time\" \"sweep\" PROP(\n\"units\" \"s\"\n)\n"
      "TRACE\n\"out\" \"V\"\n\"vinp\" \"V\"\nVALUE\n",
      out);
  for (int i = 0; i < rows; ++i) {
    const double t = 1e-12 * i;
    std::fprintf(out, "\"time\" %.15e\n\"out\" %.15e\n\"vinp\" %.15e\n", t, 1.0 - std::exp(-t / 1e-7),
                 0.8 * std::sin(t * 1e8));
  }
  std::fputs("END\n", out);
  std::fclose(out);
}

void set_bytes(benchmark::State& state, const fs::path& path) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
}

void BM_WrdataAc(benchmark::State& state) {
  const fs::path path = bench_dir / "rc_ac.out";
  for (auto _ : state) {
    auto r = cvn::read_ngspice_wrdata_ac_response(path.string(), "v(out)");
    if (!r.ok() || r.data.frequency_hz.size() != rows) state.SkipWithError(r.message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, path);
}

void BM_PsfAsciiTran(benchmark::State& state) {
  for (auto _ : state) {
    auto r = cvn::parse::read_tran_waveform_with_ascii(bench_dir.string(), "vinp", "tran.tran");
    if (!r.ok() || r.data.time_s.size() != rows) state.SkipWithError(r.message.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, bench_dir / "tran.tran");
}

BENCHMARK(BM_WrdataAc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PsfAsciiTran)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("CORVANTIDE_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    bench_dir = dir;
    keep_files = true;
  } else {
    bench_dir = fs::temp_directory_path() / ("corvantide_reader_bench_" + std::to_string(::getpid()));
  }
  fs::create_directories(bench_dir);
  write_wrdata_ac(bench_dir / "rc_ac.out");
  write_psf_tran(bench_dir / "tran.tran");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!keep_files) fs::remove_all(bench_dir);
  return 0;
}
