#include "tests/support/checkout_files.h"

#include <cstdlib>
#include <filesystem>

namespace corvane::testing {

namespace {

std::string CheckoutPath(const std::string& relative) {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  if (source == nullptr || *source == '\0') {
    throw MissingFromCheckout("CORVANE_SOURCE_DIR is not set: run the tests through ctest");
  }
  return std::string(source) + "/" + relative;
}

}  // namespace

std::string CheckoutFile(const std::string& relative) {
  std::string path = CheckoutPath(relative);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw MissingFromCheckout("test file missing from the checkout: " + path);
  }
  return path;
}

std::string CheckoutFolder(const std::string& relative) {
  std::string path = CheckoutPath(relative);
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    throw MissingFromCheckout("test folder missing from the checkout: " + path);
  }
  return path;
}

}  // namespace corvane::testing
