// The message of the exception a call is expected to throw.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace tarvex::test {

// Runs fn, expects an exception of type E and gives its message; a
// test failure and "" when fn returns normally.
template <class E, class F>
std::string ErrorOf(F fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

}  // namespace tarvex::test
