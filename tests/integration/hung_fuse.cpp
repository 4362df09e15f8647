// vx-hung-fuse MOUNTPOINT [--queue] [--lifetime SECONDS]
//
// A file system that never answers, for the tests of request deadlines and stops: it mounts a
// FUSE file system on MOUNTPOINT, answers the kernel's FUSE_INIT, prints "ready" and then
// answers nothing. By default it reads every request (printing "request OPCODE node=N" for
// each) and leaves it unanswered, as a daemon whose server went away does: a thread waiting
// on such a request cannot be killed until the connection is aborted. With --queue it reads
// nothing after FUSE_INIT, so requests stay queued in the kernel, as with a daemon that hangs
// before reading: a fatal signal takes a waiting thread out of its request.
//
// It ends on SIGTERM, after --lifetime seconds (600 by default, so a test that dies leaves no
// daemon behind for long) and, reading requests, when the connection is aborted
// (/sys/fs/fuse/connections/N/abort). Ending it aborts the connection: every request still
// waiting fails with ENOTCONN.
//
// The kernel needs nothing but the FUSE_INIT answer to finish the mount: mount(2) returns
// before FUSE_INIT is even read, and the root's attributes come from rootmode until a caller
// asks for them (a GETATTR or STATX of the root, which then waits like any other request).
//
// Test-only. It mounts only inside a mount namespace made below one of its ancestors, on a
// mount that is not shared: the tests run it inside a private mount namespace
// (unshare -m, propagation private), where the mount goes away with the namespace.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// FUSE_STATX (protocol 7.39) is newer than the headers of this system.
constexpr std::uint32_t OPCODE_STATX = 52;

struct OpcodeName {
  std::uint32_t opcode;
  const char* name;
};
constexpr OpcodeName OPCODE_NAMES[] = {
    {FUSE_LOOKUP, "LOOKUP"},
    {FUSE_FORGET, "FORGET"},
    {FUSE_GETATTR, "GETATTR"},
    {FUSE_OPEN, "OPEN"},
    {FUSE_READ, "READ"},
    {FUSE_STATFS, "STATFS"},
    {FUSE_GETXATTR, "GETXATTR"},
    {FUSE_FLUSH, "FLUSH"},
    {FUSE_INIT, "INIT"},
    {FUSE_OPENDIR, "OPENDIR"},
    {FUSE_READDIR, "READDIR"},
    {FUSE_RELEASEDIR, "RELEASEDIR"},
    {FUSE_ACCESS, "ACCESS"},
    {FUSE_INTERRUPT, "INTERRUPT"},
    {FUSE_BATCH_FORGET, "BATCH_FORGET"},
    {FUSE_READDIRPLUS, "READDIRPLUS"},
    {OPCODE_STATX, "STATX"},
};

// The opcode's name, or its number for the ones the tests never look for.
std::string opcode_name(std::uint32_t opcode) {
  for (const OpcodeName& o : OPCODE_NAMES)
    if (o.opcode == opcode) return o.name;
  return "OPCODE_" + std::to_string(opcode);
}

int fail(const char* what) {
  std::fprintf(stderr, "vx-hung-fuse: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Whether this process may mount here: only in a mount namespace made below one of its
// ancestors (some ancestor's namespace differs from its own: the test's own process, when
// the test runs it under `unshare -m`), and never below a mount that passes its mounts on to
// other namespaces ("shared:" in its optional fields).
bool namespace_made_below_an_ancestor() {
  struct stat own {};
  if (::stat("/proc/self/ns/mnt", &own) != 0) return false;
  long pid = static_cast<long>(::getppid());
  for (int step = 0; step < 64 && pid > 1; ++step) {
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat other {};
    if (::stat((dir + "/ns/mnt").c_str(), &other) == 0 &&
        (other.st_ino != own.st_ino || other.st_dev != own.st_dev))
      return true;
    // The parent's pid: the field after the command name, which may hold spaces and ")".
    std::FILE* f = std::fopen((dir + "/stat").c_str(), "r");
    if (!f) return false;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    if (!close || std::sscanf(close + 1, " %*c %ld", &pid) != 1) return false;
  }
  return false;
}

std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* mount_refusal(const char* mountpoint) {
  if (!namespace_made_below_an_ancestor())
    return "no ancestor of this process is in another mount namespace";
  char* real = ::realpath(mountpoint, nullptr);
  if (!real) return "the mount point cannot be resolved";
  const std::string target = real;
  std::free(real);
  std::FILE* f = std::fopen("/proc/self/mountinfo", "r");
  if (!f) return "/proc/self/mountinfo cannot be read";
  // The mount that holds the mount point: the last one (mounted over the others) whose
  // mount point is the longest prefix of it.
  std::size_t best_len = 0;
  bool best_shared = true;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    // id parent major:minor root mount-point options optional-fields... - type source ...
    char root[4096], point[4096];
    if (std::sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
    const std::string p = unescape_mount_path(point);
    const bool prefix =
        p == "/" || target == p || (target.compare(0, p.size(), p) == 0 && target[p.size()] == '/');
    if (!prefix || p.size() < best_len) continue;
    best_len = p.size();
    const char* sep = std::strstr(line, " - ");
    const std::string head(line, sep ? static_cast<std::size_t>(sep - line) : std::strlen(line));
    best_shared = head.find(" shared:") != std::string::npos;
  }
  std::fclose(f);
  if (best_len == 0) return "no mount holds the mount point";
  if (best_shared) return "the mount point lies below a shared mount";
  return nullptr;
}

// One read from the device: a whole request, or -1 with errno (ENODEV once the connection is
// aborted).
ssize_t read_request(int fd, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0 || (errno != EINTR && errno != ENOENT)) return n;
    // ENOENT: a request was interrupted before we took it.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vx-hung-fuse MOUNTPOINT [--queue] [--lifetime SECONDS]\n");
    return 2;
  }
  const char* mountpoint = argv[1];
  bool queue = false;
  unsigned lifetime = 600;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queue") {
      queue = true;
    } else if (arg == "--lifetime" && i + 1 < argc) {
      lifetime = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "vx-hung-fuse: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (const char* why = mount_refusal(mountpoint)) {
    std::fprintf(stderr, "vx-hung-fuse: %s: run it inside a private mount namespace\n", why);
    return 2;
  }
  if (lifetime > 0) ::alarm(lifetime);  // SIGALRM's default action ends the process

  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("/dev/fuse");
  const std::string data =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("vx-hung", mountpoint, "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
    return fail("mount");

  // The kernel sends FUSE_INIT first and holds every other request until it is answered.
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
  const ssize_t n = read_request(fd, buf);
  if (n < 0) return fail("read FUSE_INIT");
  fuse_in_header in{};
  std::memcpy(&in, buf.data(), sizeof in);
  if (static_cast<std::size_t>(n) < sizeof in + sizeof(fuse_init_in) || in.opcode != FUSE_INIT) {
    std::fprintf(stderr, "vx-hung-fuse: first request is not FUSE_INIT (%u)\n", in.opcode);
    return 1;
  }
  fuse_init_in init{};
  std::memcpy(&init, buf.data() + sizeof in, sizeof init);
  struct {
    fuse_out_header header;
    fuse_init_out body;
  } reply{};
  reply.header.len = sizeof reply;
  reply.header.unique = in.unique;
  reply.body.major = FUSE_KERNEL_VERSION;
  reply.body.minor =
      init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
  reply.body.max_write = 1 << 17;
  reply.body.time_gran = 1;
  if (init.major != FUSE_KERNEL_VERSION) {
    // An error answer is the header alone.
    reply.header.len = sizeof reply.header;
    reply.header.error = -EPROTO;
  }
  if (::write(fd, &reply, reply.header.len) != static_cast<ssize_t>(reply.header.len))
    return fail("answer FUSE_INIT");
  if (reply.header.error) {
    std::fprintf(stderr, "vx-hung-fuse: the kernel speaks FUSE %u.%u\n", init.major, init.minor);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (queue) {
    for (;;) ::pause();
  }
  for (;;) {
    const ssize_t got = read_request(fd, buf);
    if (got < 0) {
      if (errno == ENODEV) return 0;  // the connection was aborted
      return fail("read");
    }
    if (static_cast<std::size_t>(got) < sizeof in) continue;
    std::memcpy(&in, buf.data(), sizeof in);
    std::printf("request %s node=%llu\n", opcode_name(in.opcode).c_str(),
                static_cast<unsigned long long>(in.nodeid));
    std::fflush(stdout);
  }
}
