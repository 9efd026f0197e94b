// The same checks from C++. The header declares arraySum with C linkage for C++ too, so this calls
// the same symbol, arraySum, as the C consumer does.
#include "consumer.c"
