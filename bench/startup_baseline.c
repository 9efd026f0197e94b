/* The yardstick for a whole run of arraysum: the same report from a statically linked C program,
   flushed line by line in the same way. */
#include <stdio.h>

int main(void) {
  printf("Sum of integers is %d\n", 5);
  fflush(stdout);
  fputs("\n", stdout);
  fflush(stdout);
  fputs("(Hint: The double array sum should approach 1.0)\n", stdout);
  fflush(stdout);
  return 0;
}
