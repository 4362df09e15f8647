// The Win32 error numbers the file callers tell apart, as generic-category codes.
#include <gtest/gtest.h>

#include "velarix_agent/platform/system_lookups.hpp"

namespace velarix {
namespace {

// Two different Win32 numbers may share one generic code, for example 2, 3 and 53 all mean a
// missing file, so the table runs one way and a number cannot be recovered from its result.
TEST(WindowsErrors, NumbersTheCallersTellApartBecomeGenericCodes) {
  struct Case {
    unsigned long win32;
    std::errc expected;
  };
  const Case cases[] = {
      {2, std::errc::no_such_file_or_directory},   {3, std::errc::no_such_file_or_directory},
      {53, std::errc::no_such_file_or_directory},  {5, std::errc::permission_denied},
      {32, std::errc::permission_denied},          {33, std::errc::permission_denied},
      {1314, std::errc::operation_not_permitted},  {80, std::errc::file_exists},
      {183, std::errc::file_exists},               {17, std::errc::cross_device_link},
      {267, std::errc::not_a_directory},           {145, std::errc::directory_not_empty},
      {112, std::errc::no_space_on_device},        {109, std::errc::broken_pipe},
      {232, std::errc::broken_pipe},               {6, std::errc::bad_file_descriptor},
      {1921, std::errc::too_many_symbolic_link_levels},
      {123, std::errc::invalid_argument},          {206, std::errc::filename_too_long},
  };
  for (const Case& c : cases) {
    const std::error_code ec = file::from_windows_error(c.win32);
    EXPECT_EQ(&ec.category(), &std::generic_category()) << c.win32;
    // Comparing with a full error_code needs the same category and the same value. A comparison
    // with the bare errc would be looser, since it also accepts codes the category merely treats
    // as equivalent.
    EXPECT_EQ(ec, std::make_error_code(c.expected)) << c.win32;
  }
}

TEST(WindowsErrors, OtherNumbersStayInTheSystemCategoryAndSuccessIsNoError) {
  // 1392: the file or folder is corrupted; 0x80070005 an HRESULT that is not a Win32 number.
  for (unsigned long n : {1392ul, 0x80070005ul}) {
    const std::error_code ec = file::from_windows_error(n);
    EXPECT_EQ(&ec.category(), &std::system_category());
    // An error_code holds an int, so 0x80070005 comes back negative. Going through unsigned first
    // keeps a 64-bit unsigned long from being sign-extended to 0xffffffff80070005.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(ec.value())), n);
  }
  EXPECT_FALSE(file::from_windows_error(0));
}

}  // namespace
}  // namespace velarix
