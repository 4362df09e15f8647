#pragma once
// Error classes the agent tells apart.
#include <stdexcept>

namespace velarix {

// The invalid-value error: a value of an acceptable type but unacceptable content (unknown
// tool, text that is not a number, bytes that do not decode, text that is not JSON).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velarix
