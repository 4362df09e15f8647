// The property-list reader (XML or binary) behind the XProtect version: the input is
// written to a file in a private temporary folder and read back through plist_string.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "velarix_agent/inventory/protection.hpp"
#include "velarix_agent/platform/text.hpp"

namespace {

struct TempFile {
  std::filesystem::path dir, file;
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-fuzz-plist-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = dir / "Info.plist";
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TempFile tmp;
  {
    std::FILE* f = std::fopen(tmp.file.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    auto v = velarix::inventory::plist_string(tmp.file, key);
    (void)v;
  }
  return 0;
}
