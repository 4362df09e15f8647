/*
 * Feeds made-up run results to powershell_records and writes the records back as one JSON array,
 * so a single text comparison covers their number, order and content. Output that is not JSON must
 * throw instead of passing for an empty list.
 */
#include <gtest/gtest.h>

#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace vx_unit_powershell {

using namespace velarix;

namespace {

std::string records_text(int exit_code, const std::string& output) {
  TextRunResult run;
  run.exit_code = exit_code;
  run.stdout_text = output;
  json all = json::array();
  for (auto& r : tools::powershell_records(run)) all.push_back(r);
  return json_text(all);
}

}  // namespace

TEST(PowerShellRecords, OneObjectIsOneRecordAndBlankOrNullIsNone) {
  const struct {
    int exit_code;
    std::string output, expected;
  } cases[] = {
      {0, R"({"Name": "a"})", R"([{"Name": "a"}])"},
      {0, "[{\"Name\": \"a\"},\r\n {\"Name\": \"b\"}]\r\n", R"([{"Name": "a"}, {"Name": "b"}])"},
      {0, "", "[]"},
      {0, " \r\n\t", "[]"},
      {0, "null", "[]"},
      {0, "[]", "[]"},
      {1, R"({"Name": "a"})", "[]"},  // a failed run's output is not read
  };
  for (const auto& c : cases) EXPECT_EQ(records_text(c.exit_code, c.output), c.expected) << c.output;
}

TEST(PowerShellRecords, OutputThatIsNotJsonRaises) {
  // Exit code 0 matters here: after a failed run the output is not read, so nothing would throw.
  EXPECT_THROW(records_text(0, "Get-LocalUser : The term is not recognized"), JsonSyntaxError);
  // A complete value followed by more text is refused too, not cut at its end.
  EXPECT_THROW(records_text(0, R"({"Name": "a"} trailing)"), JsonSyntaxError);
}

}  // namespace vx_unit_powershell
