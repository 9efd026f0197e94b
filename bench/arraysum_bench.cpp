// Throughput of arraySum beside the loops a caller might write instead, and beside a hand-tuned
// intrinsics kernel for the widest instruction set this CPU has, at sizes from L1 to memory.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <random>

int arraySum(const int* arr, int N);

namespace {

constexpr std::size_t kLargest = std::size_t{16} << 20;

// One buffer for every benchmark, cache-line aligned and filled with wrapping values, so that every
// contender reads the same bytes from the same addresses.
const int* sharedInput() {
  static const auto buffer = [] {
    std::unique_ptr<int, decltype(&std::free)> ints(
        static_cast<int*>(std::aligned_alloc(64, kLargest * sizeof(int))), &std::free);
    std::mt19937 rng(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same data on every run
    for (std::size_t i = 0; i < kLargest; ++i) {
      ints.get()[i] = static_cast<int>(rng());
    }
    return ints;
  }();
  return buffer.get();
}

// The loop as a caller would write it; the compiler vectorizes it for baseline x86-64 only.
int plainLoop(const int* arr, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}

// Folding the ints into an unsigned total is the point: unsigned addition wraps where int's would
// overflow.
int stdAccumulate(const int* arr, int n) {
  return static_cast<int>(std::accumulate(arr, arr + n, 0U));  // NOLINT(bugprone-fold-init-type)
}

int stdReduce(const int* arr, int n) {
  return static_cast<int>(std::reduce(arr, arr + n, 0U));  // NOLINT(bugprone-fold-init-type)
}

// The hand-tuned references: four accumulators over unaligned loads, the tail in one masked load
// (AVX-512) or scalar steps. They exist to measure arraySum against and nothing else.
[[gnu::always_inline]] inline int horizontalSum(__m128i s4) {
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
  return _mm_cvtsi128_si32(s4);
}

// GCC 12 warns that the _mm256_undefined_si256() inside _mm512_reduce_add_epi32 is uninitialized;
// it is undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
[[gnu::target("avx512f")]] int referenceAvx512(const int* arr, int n) {
  const auto count = static_cast<std::size_t>(n);
  __m512i a0 = _mm512_setzero_si512();
  __m512i a1 = a0;
  __m512i a2 = a0;
  __m512i a3 = a0;
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    a0 = _mm512_add_epi32(a0, _mm512_loadu_si512(arr + i));
    a1 = _mm512_add_epi32(a1, _mm512_loadu_si512(arr + i + 16));
    a2 = _mm512_add_epi32(a2, _mm512_loadu_si512(arr + i + 32));
    a3 = _mm512_add_epi32(a3, _mm512_loadu_si512(arr + i + 48));
  }
  for (; i + 16 <= count; i += 16) {
    a0 = _mm512_add_epi32(a0, _mm512_loadu_si512(arr + i));
  }
  const auto tail = static_cast<__mmask16>((1U << (count - i)) - 1);
  a0 = _mm512_add_epi32(a0, _mm512_maskz_loadu_epi32(tail, arr + i));
  return _mm512_reduce_add_epi32(
      _mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)));
}
#pragma GCC diagnostic pop

[[gnu::target("avx2")]] int referenceAvx2(const int* arr, int n) {
  const auto count = static_cast<std::size_t>(n);
  __m256i a0 = _mm256_setzero_si256();
  __m256i a1 = a0;
  __m256i a2 = a0;
  __m256i a3 = a0;
  const auto* v = reinterpret_cast<const __m256i*>(arr);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32, v += 4) {
    a0 = _mm256_add_epi32(a0, _mm256_loadu_si256(v));
    a1 = _mm256_add_epi32(a1, _mm256_loadu_si256(v + 1));
    a2 = _mm256_add_epi32(a2, _mm256_loadu_si256(v + 2));
    a3 = _mm256_add_epi32(a3, _mm256_loadu_si256(v + 3));
  }
  const __m256i s8 = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
  auto sum = static_cast<unsigned>(
      horizontalSum(_mm_add_epi32(_mm256_castsi256_si128(s8), _mm256_extracti128_si256(s8, 1))));
  for (; i < count; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}

int referenceSse2(const int* arr, int n) {
  const auto count = static_cast<std::size_t>(n);
  __m128i a0 = _mm_setzero_si128();
  __m128i a1 = a0;
  __m128i a2 = a0;
  __m128i a3 = a0;
  const auto* v = reinterpret_cast<const __m128i*>(arr);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16, v += 4) {
    a0 = _mm_add_epi32(a0, _mm_loadu_si128(v));
    a1 = _mm_add_epi32(a1, _mm_loadu_si128(v + 1));
    a2 = _mm_add_epi32(a2, _mm_loadu_si128(v + 2));
    a3 = _mm_add_epi32(a3, _mm_loadu_si128(v + 3));
  }
  auto sum = static_cast<unsigned>(
      horizontalSum(_mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3))));
  for (; i < count; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}

void measure(benchmark::State& state, int (*sum)(const int*, int)) {
  const int* arr = sharedInput();
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(arr);
    benchmark::DoNotOptimize(sum(arr, n));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<std::int64_t>(sizeof(int)));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {5, 64, 4 << 10, 64 << 10, 1 << 20, 16 << 20}) {
    b->Arg(n);
  }
}

int registerAll() {
  benchmark::RegisterBenchmark("arraySum", measure, arraySum)->Apply(sizes);
  benchmark::RegisterBenchmark("plainLoop", measure, plainLoop)->Apply(sizes);
  benchmark::RegisterBenchmark("stdAccumulate", measure, stdAccumulate)->Apply(sizes);
  benchmark::RegisterBenchmark("stdReduce", measure, stdReduce)->Apply(sizes);
  if (__builtin_cpu_supports("avx512f")) {
    benchmark::RegisterBenchmark("referenceAvx512", measure, referenceAvx512)->Apply(sizes);
  } else if (__builtin_cpu_supports("avx2")) {
    benchmark::RegisterBenchmark("referenceAvx2", measure, referenceAvx2)->Apply(sizes);
  } else {
    benchmark::RegisterBenchmark("referenceSse2", measure, referenceSse2)->Apply(sizes);
  }
  return 0;
}

const int kRegistered = registerAll();

}  // namespace
