/* arraysum: the total of an array of 32-bit ints, at the speed of the widest vectors the CPU runs.
 * Link with -larraysum (pkg-config arraysum; CMake: find_package(arraysum), arraysum::arraysum). */
#ifndef ARRAYSUM_H
#define ARRAYSUM_H

/* Returns arr[0] + arr[1] + ... + arr[N-1], wrapping modulo 2^32 as two's complement does, for
 * any N up to INT_MAX. Reads nothing when N <= 0 (then arr may be null) and nothing outside
 * arr[0..N-1], never writes through arr, keeps no state, and may be called from any number of
 * threads at once. C and C++ callers each get their own name for the same code. */
int arraySum(const int* arr, int N);

#endif
