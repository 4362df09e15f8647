// Inputs the fuzz targets (fuzz/) found to crash, kept so the faults stay fixed.
#include <gtest/gtest.h>

#include <string>

#include "velarix_agent/inventory/protection.hpp"

namespace vx_unit_fuzz_findings {

// A binary property list whose version string is a single NUL character (the reader used
// to abort in libplist's string getter). The value is read whole, as Python's plistlib
// reads it.
TEST(FuzzFindings, PlistStringHoldingNul) {
  const std::string file = std::string(VX_FIXTURES_DIR) + "/inventory/xprotect_nul_in_string.bin.plist";
  EXPECT_EQ(velarix::inventory::plist_string(file, "CFBundleShortVersionString"), std::string(1, '\0'));
  EXPECT_EQ(velarix::inventory::plist_string(file, "LSMinimumSystemVersion"), "yst");
}

}  // namespace vx_unit_fuzz_findings
