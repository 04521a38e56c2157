#pragma once

#include <exception>
#include <string>

namespace cvn::testing {

// The what() text of the standard exception f throws; "" when it throws none.
template <typename F>
std::string what_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace cvn::testing
