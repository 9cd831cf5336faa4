#include "app/process_memory.h"

#include <malloc.h>

void tuneProcessMemory() {
#ifdef M_MMAP_THRESHOLD
  // Setting the limit also keeps the library from moving it (and the heap
  // trimming limit with it); on failure the defaults stay, which only costs
  // memory.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}
