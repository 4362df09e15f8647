#pragma once
// Where the recorded fixtures are (tests/fixtures of the checkout). The unit tests name it
// VX_FIXTURES_DIR; it is compiled into this one small unit only, so the test units (and their
// precompiled header) are the same in every checkout and the compiler cache shares them.
namespace vx_test {
const char* fixtures_dir();
}  // namespace vx_test
