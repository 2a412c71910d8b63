// Files and folders the tests read from the checkout. A missing one throws
// MissingFromCheckout: the calling test fails with that one message and
// nothing after it runs on data that is not there.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::testing {

struct MissingFromCheckout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The regular file at `relative` (e.g. "tests/fixtures/reference/tflite/cases.json")
// under the checkout ctest names in CORVANE_SOURCE_DIR.
std::string CheckoutFile(const std::string& relative);

// The folder at `relative` under the checkout.
std::string CheckoutFolder(const std::string& relative);

}  // namespace corvane::testing
