#include "tests/support/fixtures.hpp"

// The Windows test build names the folder itself.
#ifndef VX_TEST_FIXTURES_PATH
#define VX_TEST_FIXTURES_PATH VX_FIXTURES_DIR
#endif

namespace vx_test {
const char* fixtures_dir() { return VX_TEST_FIXTURES_PATH; }
}  // namespace vx_test
