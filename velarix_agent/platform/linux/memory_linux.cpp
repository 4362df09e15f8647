// Linux: malloc_trim for the heap; madvise(MADV_DONTNEED) over the read-only file mappings of
// /proc/self/smaps whose pages all come straight from the file (no anonymous, that is
// copied-on-write, pages: relocated read-only data keeps its pages). Such pages are never
// written, so dropping them loses nothing: the next use reads them from the page cache.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "velarix_agent/platform/memory.hpp"

namespace velarix {

namespace {

struct Mapping {
  unsigned long start = 0, end = 0;
  bool candidate = false;  // read-only (r-xp or r--p) with a file path
  bool copied = false;     // holds anonymous pages
};

void release(const Mapping& m) {
  if (!m.candidate || m.copied || m.end <= m.start) return;
  // Pages come back one by one when touched again, not in blocks around each touch.
  ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_RANDOM);
  ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
}

}  // namespace

void release_idle_memory() {
  ::malloc_trim(0);
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  char line[4096 + 256];
  Mapping current;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3 &&
        std::strlen(perms) == 4) {
      release(current);
      current = Mapping{start, end, false, false};
      current.candidate = (std::strcmp(perms, "r-xp") == 0 || std::strcmp(perms, "r--p") == 0) &&
                          path_at > 0 && line[path_at] == '/';
      continue;
    }
    unsigned long kib = 0;
    if (std::sscanf(line, "Anonymous: %lu kB", &kib) == 1 && kib > 0) current.copied = true;
  }
  release(current);
  std::fclose(smaps);
}

}  // namespace velarix
