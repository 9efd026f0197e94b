// The same checks from C++, which calls arraySum by its C++ name.
#include "consumer.c"
