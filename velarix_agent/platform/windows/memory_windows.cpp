// Giving idle memory back on Windows.
#include <windows.h>
#include <malloc.h>

#include "velarix_agent/platform/memory.hpp"

namespace velarix {

void release_idle_memory() {
  // Free heap blocks go back to the system, then the working set is trimmed: pages used
  // again are faulted back in from the standby list.
  (void)_heapmin();
  (void)HeapCompact(GetProcessHeap(), 0);
  (void)SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                 static_cast<SIZE_T>(-1));
}

}  // namespace velarix
