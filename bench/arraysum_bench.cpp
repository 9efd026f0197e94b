// Throughput of arraySum and of each of its per-ISA kernels beside hand-written intrinsics kernels
// for every instruction set this CPU runs, and beside what a caller might use instead (a plain
// loop, the standard library, Highway and Eigen): for counts from 1 int to far beyond the caches,
// odd and round, at all 16 int start offsets from a 64-byte boundary (iteration i starts at offset
// i % 16). Each in three modes: hot, the same ints summed again and again, so that they stay in
// the nearest cache they fit in; cold, each call a fresh place of a buffer eight times the largest
// cache, walking forward, as a one-off total, a row of a large matrix or a buffer just received
// meets memory; and spaced, cold with a line skipped between one call's ints and the next's.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "arraysum_under_test.h"

int highwaySum(const int* arr, std::size_t n);
int eigenSum(const int* arr, std::size_t n);

// hand_kernels.cpp, as each compiler built it: the project's, and with ARRAYSUM_HAND_OTHER (Clang
// or Gcc) the other's.
#define ARRAYSUM_HAND_KERNELS(suffix)                         \
  int sse2Hand##suffix(const int* arr, std::size_t n);        \
  int sse2HandAligned##suffix(const int* arr, std::size_t n); \
  int avx2Hand##suffix(const int* arr, std::size_t n);        \
  int avx2HandAligned##suffix(const int* arr, std::size_t n); \
  int avx512Hand##suffix(const int* arr, std::size_t n);      \
  int avx512HandAligned##suffix(const int* arr, std::size_t n);
#define ARRAYSUM_HAND_CONTENDERS(suffix)                                              \
  contender<sse2Hand##suffix>("sse2Hand" #suffix, KernelIsa::sse2),                   \
      contender<sse2HandAligned##suffix>("sse2HandAligned" #suffix, KernelIsa::sse2), \
      contender<avx2Hand##suffix>("avx2Hand" #suffix, KernelIsa::avx2),               \
      contender<avx2HandAligned##suffix>("avx2HandAligned" #suffix, KernelIsa::avx2), \
      contender<avx512Hand##suffix>("avx512Hand" #suffix, KernelIsa::avx512),         \
      contender<avx512HandAligned##suffix>("avx512HandAligned" #suffix, KernelIsa::avx512)
extern "C" {
ARRAYSUM_HAND_KERNELS()
#if defined(ARRAYSUM_HAND_OTHER)
#define ARRAYSUM_HAND_OTHER_KERNELS(suffix) ARRAYSUM_HAND_KERNELS(suffix)
#define ARRAYSUM_HAND_OTHER_CONTENDERS(suffix) ARRAYSUM_HAND_CONTENDERS(suffix)
ARRAYSUM_HAND_OTHER_KERNELS(ARRAYSUM_HAND_OTHER)
#endif
}

namespace {

constexpr std::size_t kOffsets = 16;
constexpr std::size_t kLargest = std::size_t{64} << 20;  // 256 MiB, 8 times Zen 4's L3
constexpr std::size_t kLineInts = 64 / sizeof(int);

// One buffer for every benchmark, cache-line aligned and filled with wrapping values, so that every
// contender reads the same bytes from the same addresses.
const int* sharedInput() {
  static const auto buffer = [] {
    const std::size_t count = kLargest + kOffsets;
    std::unique_ptr<int, decltype(&std::free)> ints(
        static_cast<int*>(std::aligned_alloc(64, count * sizeof(int))), &std::free);
    std::mt19937 rng(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same data on every run
    std::generate(ints.get(), ints.get() + count, [&] { return static_cast<int>(rng()); });
    return ints;
  }();
  return buffer.get();
}

using Sum = int (*)(const int*, std::size_t);

// The loop as a caller would write it; the compiler vectorizes it for baseline x86-64 only.
[[gnu::noinline]] int plainLoop(const int* arr, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}

// Folding the ints into an unsigned total is the point: unsigned addition wraps where int's would
// overflow.
[[gnu::noinline]] int stdAccumulate(const int* arr, std::size_t n) {
  return static_cast<int>(std::accumulate(arr, arr + n, 0U));  // NOLINT(bugprone-fold-init-type)
}

[[gnu::noinline]] int stdReduce(const int* arr, std::size_t n) {
  return static_cast<int>(std::reduce(arr, arr + n, 0U));  // NOLINT(bugprone-fold-init-type)
}

// How many ints to sum: an int for arraySum and its kernels, as callers call them, size_t for the
// rest.
template <class>
struct CountParameter;
template <class Count>
struct CountParameter<int (*)(const int*, Count)> {
  using type = Count;
};
template <class Count>
struct CountParameter<int (*)(const int*, Count) noexcept> {
  using type = Count;
};
template <auto kSum>
using CountOf = typename CountParameter<decltype(kSum)>::type;

// Every contender is called directly, as a caller calls arraySum, so that only arraySum's own
// dispatch sets it apart; the hand kernels are kept out of line, as arraySum is.
template <auto kSum>
void measure(benchmark::State& state) {
  const int* input = sharedInput();
  const auto n = static_cast<CountOf<kSum>>(state.range(0));
  std::size_t offset = 0;
  for (auto _ : state) {
    const int* arr = input + offset;
    benchmark::DoNotOptimize(arr);
    benchmark::DoNotOptimize(kSum(arr, n));
    offset = (offset + 1) % kOffsets;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(sizeof(int)));
}

// Each call starts on the first cache line past the last one the call before read (with kGapLines,
// that many lines further on), at the next start offset, so that the walk reads every line it
// passes, as one stream would, and starts over at the buffer's start only when it reaches the end:
// 256 MiB later, long after the caches last held the lines. The gap is the spaced mode: arrays
// that do not follow each other, such as the rows of a matrix with a padded stride, give the
// hardware prefetcher no line that the next call reads, and a call whose ints straddle two lines
// meets both cold.
template <auto kSum, std::size_t kGapLines>
void measureCold(benchmark::State& state) {
  const int* input = sharedInput();
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<CountOf<kSum>>(count);
  std::size_t line = 0;
  std::size_t offset = 0;
  for (auto _ : state) {
    const std::size_t lines = (offset + count + kLineInts - 1) / kLineInts + kGapLines;
    if ((line + lines) * kLineInts > kLargest) {
      line = 0;
    }
    const int* arr = input + line * kLineInts + offset;
    benchmark::DoNotOptimize(arr);
    benchmark::DoNotOptimize(kSum(arr, n));
    line += lines;
    offset = (offset + 1) % kOffsets;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(sizeof(int)));
}

struct Contender {
  std::string name;
  Sum check;  // the same function, for the check before any run
  void (*run)(benchmark::State&);
  void (*runCold)(benchmark::State&);
  void (*runSpaced)(benchmark::State&);
  KernelIsa isa;  // what the CPU must run
};

template <auto kSum>
Contender contender(const std::string& name, KernelIsa isa) {
  return {name,
          [](const int* arr, std::size_t n) { return kSum(arr, static_cast<CountOf<kSum>>(n)); },
          measure<kSum>,
          measureCold<kSum, 0>,
          measureCold<kSum, 1>,
          isa};
}

// arraySum's kernels, from the tests' table of them, each named "<name>Kernel" and paired with
// its instruction set; the hand kernels they are held to are named "<isa>Hand...".
template <std::size_t... kIndex>
std::vector<Contender> kernels(std::index_sequence<kIndex...> /*every index*/) {
  return {contender<arraySumKernels[kIndex].sum>(
      std::string(arraySumKernels[kIndex].name) + "Kernel", arraySumKernels[kIndex].isa)...};
}

// Odd counts as well as round ones: the tails and the small-count path are what callers meet.
// On Zen 4 (32 KiB of L1d and 1 MiB of L2 per core, 32 MiB of L3 per eight cores) 4Ki ints fit
// in L1d, 10007 to 100000 in L2, 1Mi and 3Mi in L3, and 16Mi and 64Mi come from memory, beyond the
// size from which the AVX-512 kernel reads in 256-bit loads there; Zen 5's L1d holds 10007 too.
constexpr std::int64_t kCounts[] = {1,     3,      7,       8,       15,       16,      17,   33,
                                    64,    100,    192,     255,     256,      1000,    4096, 10007,
                                    65536, 100000, 1 << 20, 3 << 20, 16 << 20, 64 << 20};

// A yardstick that miscounts would measure nothing: every contender is checked before any runs.
void checkContender(const Contender& c) {
  for (std::size_t offset = 0; offset < kOffsets; ++offset) {
    for (std::size_t n = 0; n <= 300; ++n) {
      const int* arr = sharedInput() + offset;
      if (c.check(arr, n) != referenceSum(arr, n)) {
        static_cast<void>(std::fprintf(stderr, "%s miscounts %zu ints at offset %zu\n",
                                       c.name.c_str(), n, offset));
        std::abort();
      }
    }
  }
}

// A contender that runs at a fixed place among those for its count meets the same neighbour and
// the same state of the host there in every round: on Zen 4, arraySum listed first runs at 0.94
// of the very same code called later at 16Mi ints (ORDER=listed, 45 rounds). So each round (run.sh
// passes its number as the seed) runs the contenders for a count in an order of its own. No seed
// keeps the listed order, to measure what the shuffle takes away.
using Order = std::optional<std::uint32_t>;

void registerAll(const Order& seed) {
  std::vector<Contender> listed = {
    contender<arraySum>("arraySum", KernelIsa::sse2),
    ARRAYSUM_HAND_CONTENDERS(),
#if defined(ARRAYSUM_HAND_OTHER)
    ARRAYSUM_HAND_OTHER_CONTENDERS(ARRAYSUM_HAND_OTHER),
#endif
    contender<plainLoop>("plainLoop", KernelIsa::sse2),
    contender<stdAccumulate>("stdAccumulate", KernelIsa::sse2),
    contender<stdReduce>("stdReduce", KernelIsa::sse2),
    contender<highwaySum>("highway", KernelIsa::sse2),
    contender<eigenSum>("eigen", KernelIsa::sse2),
  };
  const std::vector<Contender> own =
      kernels(std::make_index_sequence<std::size(arraySumKernels)>());
  listed.insert(listed.begin() + 1, own.begin(), own.end());
  std::erase_if(listed, [](const Contender& c) { return !cpuRuns(c.isa); });
  // The report reads which kernel arraySum is bound to from here: the one whose address &arraySum
  // gives, read at run time from the slot the resolver filled.
  auto* volatile bound = &arraySum;
  const auto* entry = std::find_if(std::begin(arraySumKernels), std::end(arraySumKernels),
                                   [&](const ArraySumKernel& k) { return k.sum == bound; });
  benchmark::AddCustomContext("arraysum_kernel",
                              entry == std::end(arraySumKernels) ? "unknown" : entry->name);
  // The instruction sets, narrowest first, each once: the columns bench/report.sh gives them.
  std::string isas;
  for (auto k = std::rbegin(arraySumKernels); k != std::rend(arraySumKernels); ++k) {
    const std::string isa = isaName(k->isa);
    if ((" " + isas + " ").find(" " + isa + " ") == std::string::npos) {
      isas += (isas.empty() ? "" : " ") + isa;
    }
  }
  benchmark::AddCustomContext("arraysum_isas", isas);
  for (const Contender& c : listed) {
    checkContender(c);
  }
  // Count by count and mode by mode, so that the contenders for one count run side by side in
  // time: hot ones named "contender/count", cold ones "contender/cold/count" and spaced ones
  // "contender/spaced/count", up to kSpacedUpTo ints, beyond which a line skipped between calls is
  // lost in the array. The order at a count depends on the seed, the mode and that count alone, so
  // that a filtered run with a seed meets the orders a full run with it does.
  constexpr std::int64_t kSpacedUpTo = 1000;
  enum class Mode : std::uint32_t { hot, cold, spaced };
  for (const std::int64_t count : kCounts) {
    for (const Mode mode : {Mode::hot, Mode::cold, Mode::spaced}) {
      if (mode == Mode::spaced && count > kSpacedUpTo) {
        continue;
      }
      std::vector<Contender> contenders = listed;
      if (seed) {
        std::seed_seq mix{*seed, static_cast<std::uint32_t>(count),
                          static_cast<std::uint32_t>(mode)};
        std::mt19937 rng(mix);
        std::shuffle(contenders.begin(), contenders.end(), rng);
      }
      for (const Contender& c : contenders) {
        const auto named = mode == Mode::hot    ? std::make_pair(c.name, c.run)
                           : mode == Mode::cold ? std::make_pair(c.name + "/cold", c.runCold)
                                                : std::make_pair(c.name + "/spaced", c.runSpaced);
        benchmark::RegisterBenchmark(named.first.c_str(), named.second)->Arg(count);
      }
    }
  }
}

// What a caller pays to ask which kernel runs, beside what it pays for arraySum on five ints, the
// program's own call. Both come after every count, and bench/report.sh reads them apart.
// cppcheck-suppress constParameterCallback ; the loop over state changes it
void queryKernel(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(arraySumKernel());
  }
}

// cppcheck-suppress constParameterCallback ; the loop over state changes it
void sumFive(benchmark::State& state) {
  const int five[] = {3, -1, 4, -2, 1};
  for (auto _ : state) {
    const int* arr = five;
    benchmark::DoNotOptimize(arr);
    benchmark::DoNotOptimize(arraySum(arr, 5));
  }
}

void registerQuery() {
  benchmark::RegisterBenchmark("query/arraySumKernel", queryKernel);
  benchmark::RegisterBenchmark("query/arraySum5", sumFive);
}

constexpr std::string_view kOrderFlag = "--contender_order=";

void printHelp() {
  benchmark::PrintDefaultHelp();
  static_cast<void>(
      std::fprintf(stdout, "          [%.*sSEED|listed]  (default 0: shuffled within each count)\n",
                   static_cast<int>(kOrderFlag.size()), kOrderFlag.data()));
}

// Reads the value of --contender_order into order: a seed, or none for the listed order.
bool parseOrder(std::string_view value, Order& order) {
  if (value == "listed") {
    order.reset();
    return true;
  }
  std::uint32_t seed = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seed);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size()) {
    return false;
  }
  order = seed;
  return true;
}

}  // namespace

// Google Benchmark's own main, with --contender_order taken out of the arguments before it reads
// them.
int main(int argc, char** argv) {
  Order seed = 0;
  int kept = std::min(argc, 1);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kOrderFlag)) {
      if (!parseOrder(argument.substr(kOrderFlag.size()), seed)) {
        static_cast<void>(
            std::fprintf(stderr, "%s: %s wants a number or listed\n", argv[0], argv[i]));
        return 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  benchmark::Initialize(&argc, argv, printHelp);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerAll(seed);
  registerQuery();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
