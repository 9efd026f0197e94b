/* A caller of the installed library: checks arraySum against each row of totals.txt (the path is
 * the one argument), and that arraySumKernel names a kernel. Written in the common subset of C and
 * C++: consumer.cpp compiles this very file as C++, so that the header is used from both. */
#include <arraysum.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  FILE* table = argc == 2 ? fopen(argv[1], "r") : NULL;
  char line[256];
  int rows = 0;
  int wrong = 0;
  if (table == NULL) {
    fprintf(stderr, "usage: %s TOTALS-FILE (a readable one)\n", argv[0]);
    return 2;
  }
  while (fgets(line, sizeof line, table) != NULL) {
    long long count = 0;
    char start[16];
    long long first = 0;
    long long step = 0;
    int expected = 0;
    if (line[0] == '#' ||
        sscanf(line, "%lld %15s %lld %lld %d", &count, start, &first, &step, &expected) != 5) {
      continue;
    }
    int* block = NULL;
    const int* arr = NULL;
    if (strcmp(start, "null") != 0) {
      const size_t offset = (size_t)atoi(start);
      const size_t ints = (size_t)count + offset;
      /* A size that is a multiple of the alignment, as aligned_alloc wants it. */
      block = (int*)aligned_alloc(64, (ints * sizeof(int) + 63) / 64 * 64);
      if (block == NULL) {
        fprintf(stderr, "no memory for %lld ints\n", count);
        return 2;
      }
      for (size_t i = 0; i < (size_t)count; ++i) {
        block[offset + i] = (int)((unsigned)first + (unsigned)i * (unsigned)step);
      }
      arr = block + offset;
    }
    const int got = arraySum(arr, (int)count);
    ++rows;
    if (got != expected) {
      fprintf(stderr, "arraySum of %lld ints from %s: %d, expected %d\n", count, start, got,
              expected);
      ++wrong;
    }
    free(block);
  }
  fclose(table);
  if (rows == 0 || wrong != 0) {
    fprintf(stderr, "%d wrong of %d totals\n", wrong, rows);
    return 1;
  }
  static const char* const kernels[] = {"avx512fp256", "avx512", "avx2", "sse2",
                                        "neon",        "vsx",    "vx",   "scalar"};
  const char* kernel = arraySumKernel();
  int named = 0;
  for (size_t i = 0; i < sizeof kernels / sizeof kernels[0]; ++i) {
    named |= kernel != NULL && strcmp(kernel, kernels[i]) == 0;
  }
  if (!named) {
    fprintf(stderr, "arraySumKernel() returned %s, which names no kernel\n",
            kernel != NULL ? kernel : "a null pointer");
    return 1;
  }
  printf("%d totals right, kernel %s\n", rows, kernel);
  return 0;
}
