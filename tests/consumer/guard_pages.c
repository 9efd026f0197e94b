/* A caller that puts every array against an unreadable page: every count up to 300 at every start
 * within a 64-byte line, once just after a guard page and once just before one, so that a read of
 * one int outside arr[0..N-1] faults. Totals are checked against a plain 64-bit sum. */
#include <arraysum.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kMaxCount = 300, kOffsets = 16 };

static int referenceSum(const int* arr, int n) {
  long long total = 0;
  for (int i = 0; i < n; ++i) {
    total += arr[i];
  }
  return (int)(unsigned)(unsigned long long)total;
}

int main(void) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t data = (kMaxCount + kOffsets) * sizeof(int) / page * page + page;
  /* guard, data, guard */
  char* base = mmap(NULL, data + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED || mprotect(base + page, data, PROT_READ | PROT_WRITE) != 0) {
    perror("mmap");
    return 2;
  }
  int* ints = (int*)(base + page);
  int* end = (int*)(base + page + data);
  for (int* p = ints; p != end; ++p) {
    *p = (int)(2654435761U * (unsigned)(p - ints + 1));
  }
  if (mprotect(base + page, data, PROT_READ) != 0) {
    perror("mprotect");
    return 2;
  }
  int wrong = 0;
  for (int offset = 0; offset < kOffsets; ++offset) {
    for (int n = 0; n <= kMaxCount; ++n) {
      const int* afterGuard = ints + offset;
      const int* beforeGuard = end - offset - n;
      if (arraySum(afterGuard, n) != referenceSum(afterGuard, n) ||
          arraySum(beforeGuard, n) != referenceSum(beforeGuard, n)) {
        fprintf(stderr, "wrong total of %d ints at offset %d\n", n, offset);
        ++wrong;
      }
    }
  }
  if (wrong != 0) {
    return 1;
  }
  printf("%d counts at %d offsets against guard pages right (kernel %s)\n", kMaxCount + 1, kOffsets,
         arraySumKernel());
  return 0;
}
