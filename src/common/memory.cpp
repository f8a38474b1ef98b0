/*
 * Asks glibc to release free heap pages, keeping no extra padding.
 */
#include "common/memory.h"

#include <malloc.h>

namespace vardelle::common {

void ReturnFreeMemory() { (void)malloc_trim(0); }

}  // namespace vardelle::common
