// Linux: malloc_trim for the heap; madvise(MADV_DONTNEED) over the pages of read-only file
// mappings (r-xp, r--p with a path) that come straight from the file. Such pages are never
// written, so dropping them loses nothing: the next use reads them from the page cache.
// A mapping can also hold copied-on-write (anonymous) pages: relocated read-only data, or
// code a debugger patched. Dropping those would bring back the file's unrelocated bytes, so
// they stay; /proc/self/pagemap tells the two kinds apart page by page. Where pagemap
// cannot be read, a mapping with any anonymous page is left whole.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "velarix_agent/platform/memory.hpp"

namespace velarix {

namespace {

constexpr std::uint64_t PAGE_PRESENT = std::uint64_t{1} << 63;
constexpr std::uint64_t PAGE_SWAPPED = std::uint64_t{1} << 62;
constexpr std::uint64_t PAGE_FILE = std::uint64_t{1} << 61;  // file page or shared anonymous

struct Mapping {
  unsigned long start = 0, end = 0;
  bool candidate = false;  // read-only (r-xp or r--p) with a file path
  bool copied = false;     // holds anonymous pages
};

void drop(unsigned long start, unsigned long end) {
  if (end <= start) return;
  // Pages come back one by one when touched again, not in blocks around each touch.
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// Drops the runs of resident file pages of [start, end). Without pagemap nothing is dropped.
void drop_file_pages(int pagemap, unsigned long start, unsigned long end) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pagemap < 0 || page <= 0) return;
  constexpr std::size_t BATCH = 512;
  std::uint64_t entries[BATCH];
  unsigned long run_start = 0;
  bool in_run = false;
  for (unsigned long at = start; at < end;) {
    const std::size_t want =
        std::min<std::size_t>(BATCH, (end - at) / static_cast<unsigned long>(page));
    if (want == 0) break;
    const off_t offset = static_cast<off_t>(at / static_cast<unsigned long>(page) * sizeof entries[0]);
    const ssize_t got = ::pread(pagemap, entries, want * sizeof entries[0], offset);
    if (got <= 0 || static_cast<std::size_t>(got) % sizeof entries[0] != 0) {
      if (in_run) drop(run_start, at);
      return;
    }
    const std::size_t n = static_cast<std::size_t>(got) / sizeof entries[0];
    for (std::size_t i = 0; i < n; ++i, at += static_cast<unsigned long>(page)) {
      const std::uint64_t e = entries[i];
      const bool file_page = (e & PAGE_PRESENT) && (e & PAGE_FILE) && !(e & PAGE_SWAPPED);
      if (file_page && !in_run) {
        run_start = at;
        in_run = true;
      } else if (!file_page && in_run) {
        drop(run_start, at);
        in_run = false;
      }
    }
  }
  if (in_run) drop(run_start, end);
}

void release(const Mapping& m, int pagemap) {
  if (!m.candidate || m.end <= m.start) return;
  if (!m.copied) {
    drop(m.start, m.end);
    return;
  }
  drop_file_pages(pagemap, m.start, m.end);
}

}  // namespace

void release_idle_memory() {
  ::malloc_trim(0);
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  char line[4096 + 256];
  Mapping current;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3 &&
        std::strlen(perms) == 4) {
      release(current, pagemap);
      current = Mapping{start, end, false, false};
      current.candidate = (std::strcmp(perms, "r-xp") == 0 || std::strcmp(perms, "r--p") == 0) &&
                          path_at > 0 && line[path_at] == '/';
      continue;
    }
    unsigned long kib = 0;
    if (std::sscanf(line, "Anonymous: %lu kB", &kib) == 1 && kib > 0) current.copied = true;
  }
  release(current, pagemap);
  if (pagemap >= 0) ::close(pagemap);
  std::fclose(smaps);
}

}  // namespace velarix
