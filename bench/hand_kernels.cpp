// The benchmark's hand-written yardsticks, compiled by the project's compiler and, where it is
// installed, by the other one of GCC and Clang too: a hand loop is only as fast as the compiler
// that made it, and neither makes the faster loop at every count. ARRAYSUM_HAND_SUFFIX (empty for
// the project's compiler, Clang or Gcc for the other) ends each function's name, so that both
// builds link into one benchmark. Each is kept out of line, as arraySum is, and called directly.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#define ARRAYSUM_HAND_NAME(name, suffix) ARRAYSUM_HAND_PASTE(name, suffix)
#define ARRAYSUM_HAND_PASTE(name, suffix) name##suffix
#define ARRAYSUM_HAND(name) ARRAYSUM_HAND_NAME(name, ARRAYSUM_HAND_SUFFIX)

namespace {

// The hand-written yardsticks, one per instruction set, each with and without aligning its start:
// four accumulators over whole vectors; the ints before the first aligned address and after the
// last whole vector in one masked load each (AVX-512 with a k-mask, AVX2 with vpmaskmovd), or on
// SSE2 in one in-bounds load that overlaps what was already counted, with those lanes masked off.
// They exist to measure arraySum against and nothing else.

// The ints that lie before arr in its aligned vector of the given width.
[[gnu::always_inline]] inline std::size_t intsBefore(const int* arr, std::size_t bytes) {
  return reinterpret_cast<std::uintptr_t>(arr) % bytes / sizeof(int);
}

// The ints from arr up to the next aligned vector, at most n.
[[gnu::always_inline]] inline std::size_t intsToAlignment(std::size_t before, std::size_t lanes,
                                                          std::size_t n) {
  return before == 0 ? 0 : std::min(n, lanes - before);
}

// GCC 12 warns that the _mm256_undefined_si256() inside _mm512_reduce_add_epi32 is uninitialized;
// it is undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
template <bool kAlignStart>
[[gnu::always_inline, gnu::target("avx512f")]] inline int handAvx512(const int* arr,
                                                                     std::size_t n) {
  __m512i a0 = _mm512_setzero_si512();
  __m512i a1 = a0;
  __m512i a2 = a0;
  __m512i a3 = a0;
  std::size_t i = 0;
  if constexpr (kAlignStart) {
    // The aligned vector that holds arr[0], with the lanes before arr and past n masked off.
    i = intsToAlignment(intsBefore(arr, 64), 16, n);
    a1 = _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1U << i) - 1), arr);
  }
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_add_epi32(a0, _mm512_loadu_si512(arr + i));
    a1 = _mm512_add_epi32(a1, _mm512_loadu_si512(arr + i + 16));
    a2 = _mm512_add_epi32(a2, _mm512_loadu_si512(arr + i + 32));
    a3 = _mm512_add_epi32(a3, _mm512_loadu_si512(arr + i + 48));
  }
  for (; i + 16 <= n; i += 16) {
    a0 = _mm512_add_epi32(a0, _mm512_loadu_si512(arr + i));
  }
  const auto tail = static_cast<__mmask16>((1U << (n - i)) - 1);
  a2 = _mm512_add_epi32(a2, _mm512_maskz_loadu_epi32(tail, arr + i));
  return _mm512_reduce_add_epi32(
      _mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)));
}
#pragma GCC diagnostic pop

[[gnu::always_inline]] inline int horizontalSum(__m128i s4) {
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
  return _mm_cvtsi128_si32(s4);
}

// All-one lanes from first to last - 1, all-zero lanes elsewhere.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i lanes256(int first, int last) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(first), index),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(last), index));
}

template <bool kAlignStart>
[[gnu::always_inline, gnu::target("avx2")]] inline int handAvx2(const int* arr, std::size_t n) {
  __m256i a0 = _mm256_setzero_si256();
  __m256i a1 = a0;
  __m256i a2 = a0;
  __m256i a3 = a0;
  std::size_t i = 0;
  if constexpr (kAlignStart) {
    i = intsToAlignment(intsBefore(arr, 32), 8, n);
    a1 = _mm256_maskload_epi32(arr, lanes256(0, static_cast<int>(i)));
  }
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_epi32(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr + i)));
    a1 = _mm256_add_epi32(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr + i + 8)));
    a2 = _mm256_add_epi32(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr + i + 16)));
    a3 = _mm256_add_epi32(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr + i + 24)));
  }
  for (; i + 8 <= n; i += 8) {
    a0 = _mm256_add_epi32(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr + i)));
  }
  a2 = _mm256_add_epi32(a2, _mm256_maskload_epi32(arr + i, lanes256(0, static_cast<int>(n - i))));
  const __m256i s8 = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
  return horizontalSum(_mm_add_epi32(_mm256_castsi256_si128(s8), _mm256_extracti128_si256(s8, 1)));
}

[[gnu::always_inline]] inline __m128i lanes128(int first, int last) {
  const __m128i index = _mm_setr_epi32(0, 1, 2, 3);
  return _mm_andnot_si128(_mm_cmpgt_epi32(_mm_set1_epi32(first), index),
                          _mm_cmpgt_epi32(_mm_set1_epi32(last), index));
}

template <bool kAlignStart>
[[gnu::always_inline]] inline int handSse2(const int* arr, std::size_t n) {
  if (n < 4) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += static_cast<unsigned>(arr[i]);
    }
    return static_cast<int>(sum);
  }
  __m128i a0 = _mm_setzero_si128();
  __m128i a1 = a0;
  __m128i a2 = a0;
  __m128i a3 = a0;
  std::size_t i = 0;
  if constexpr (kAlignStart) {
    i = intsToAlignment(intsBefore(arr, 16), 4, n);
    a1 = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(arr)),
                       lanes128(0, static_cast<int>(i)));
  }
  for (; i + 16 <= n; i += 16) {
    a0 = _mm_add_epi32(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + i)));
    a1 = _mm_add_epi32(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + i + 4)));
    a2 = _mm_add_epi32(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + i + 8)));
    a3 = _mm_add_epi32(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + i + 12)));
  }
  for (; i + 4 <= n; i += 4) {
    a0 = _mm_add_epi32(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + i)));
  }
  // The last four ints, of which the first 4 - (n - i) were counted already.
  const int left = static_cast<int>(n - i);
  a2 = _mm_add_epi32(a2,
                     _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + n - 4)),
                                   lanes128(4 - left, 4)));
  return horizontalSum(_mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3)));
}

}  // namespace

extern "C" {
[[gnu::noinline]] int ARRAYSUM_HAND(sse2Hand)(const int* arr, std::size_t n) {
  return handSse2<false>(arr, n);
}
[[gnu::noinline]] int ARRAYSUM_HAND(sse2HandAligned)(const int* arr, std::size_t n) {
  return handSse2<true>(arr, n);
}
[[gnu::noinline, gnu::target("avx2")]] int ARRAYSUM_HAND(avx2Hand)(const int* arr, std::size_t n) {
  return handAvx2<false>(arr, n);
}
[[gnu::noinline, gnu::target("avx2")]] int ARRAYSUM_HAND(avx2HandAligned)(const int* arr,
                                                                          std::size_t n) {
  return handAvx2<true>(arr, n);
}
[[gnu::noinline, gnu::target("avx512f")]] int ARRAYSUM_HAND(avx512Hand)(const int* arr,
                                                                        std::size_t n) {
  return handAvx512<false>(arr, n);
}
[[gnu::noinline, gnu::target("avx512f")]] int ARRAYSUM_HAND(avx512HandAligned)(const int* arr,
                                                                               std::size_t n) {
  return handAvx512<true>(arr, n);
}
}
