#include <gtest/gtest.h>

#include "velarix_agent/platform/process.hpp"

namespace vx_unit_process_input {

using namespace velarix;

// A child's standard input from RunOptions::input, through the real runner.
TEST(ProcessInput, ReachesTheChildWholeAndEndsIt) {
  auto runner = make_process_runner();
  RunOptions o;
  o.timeout = std::chrono::seconds(30);
  std::string big(3 << 20, 'x');  // far more than a pipe holds
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  o.input = big;
  RunResult r = runner->run({"cat"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_bytes.size(), big.size());
  EXPECT_TRUE(r.stdout_bytes == big);

  o.input = "";
  EXPECT_EQ(runner->run({"cat"}, o).stdout_bytes, "");  // an empty input ends at once

  // A child that never reads: the run ends normally (no SIGPIPE reaches this process).
  o.input = big;
  r = runner->run({"true"}, o);
  EXPECT_EQ(r.exit_code, 0);

  // Without input the child reads an empty standard input.
  o.input.reset();
  EXPECT_EQ(runner->run({"cat"}, o).stdout_bytes, "");
}

}  // namespace vx_unit_process_input
