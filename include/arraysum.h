/* arraysum: the total of an array of 32-bit ints, in vectors: on x86-64 with glibc the widest the
 * CPU runs, chosen when the library is loaded; elsewhere those the build's target flags allow.
 * Link with -larraysum (pkg-config arraysum; CMake: find_package(arraysum), arraysum::arraysum).
 * The manual: arraySum(3). */
#ifndef ARRAYSUM_H
#define ARRAYSUM_H

/* This header's version, which is the library's: a caller built against 1.x runs with any 1.y
 * library where y >= x. */
#define ARRAYSUM_VERSION_MAJOR 1
#define ARRAYSUM_VERSION_MINOR 4
#define ARRAYSUM_VERSION_PATCH 0

/* Exported whatever visibility the build defaults to; a call reads memory and writes none. */
#if defined(__GNUC__)
#define ARRAYSUM_API __attribute__((visibility("default")))
#define ARRAYSUM_PURE __attribute__((pure))
#else
#define ARRAYSUM_API
#define ARRAYSUM_PURE
#endif

/* GCC calls arraySum through its GOT slot rather than through a PLT stub that jumps there: on
 * x86-64, where the slot holds the kernel bound for the CPU, that is one jump less a call
 * (doc/benchmarks.md). Clang has no such attribute; its -fno-plt does the same for a whole file. */
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(noplt)
#define ARRAYSUM_NOPLT __attribute__((noplt))
#endif
#endif
#if !defined(ARRAYSUM_NOPLT)
#define ARRAYSUM_NOPLT
#endif

/* noexcept for C++11 and later; a C++ file that declares these functions itself must say so too,
 * unless the header is a system header to it. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ARRAYSUM_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define ARRAYSUM_NOEXCEPT throw()
#else
#define ARRAYSUM_NOEXCEPT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* Returns arr[0] + arr[1] + ... + arr[N-1], wrapping modulo 2^32 as two's complement does, for
 * any N up to INT_MAX. Reads nothing when N <= 0 (then arr may be null) and nothing outside
 * arr[0..N-1], never writes through arr, keeps no state, and may be called from any number of
 * threads at once. arr must be aligned as an int is. */
ARRAYSUM_API ARRAYSUM_PURE ARRAYSUM_NOPLT int arraySum(const int* arr, int N) ARRAYSUM_NOEXCEPT;

/* The name of the kernel that arraySum runs on this CPU: on x86-64 "avx512fp256", "avx512",
 * "avx2" or "sse2"; elsewhere "sve", "neon", "vsx", "vx", "rvv", "sse2" or "scalar". A string
 * constant, at the cost of a call: with glibc on x86-64, aarch64, s390x's baseline and riscv64 the
 * loader binds it once, as it binds arraySum. */
ARRAYSUM_API const char* arraySumKernel(void) ARRAYSUM_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif
