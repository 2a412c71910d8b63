/*
 * Resolves test data paths against the checkout root named by CORVANE_SOURCE_DIR. It throws
 * MissingFromCheckout when that variable is unset, or when the entry is absent or of the wrong
 * kind.
 */
#include "tests/support/checkout_files.h"

#include <cstdlib>
#include <filesystem>

namespace corvane::testing {

namespace {

// The path under the checkout, when `exists` holds for it.
std::string Checked(const std::string& relative, bool (*exists)(const std::filesystem::path&, std::error_code&),
                    const char* what) {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  // An empty value counts as unset, so a path is never built as "/" followed by the relative part.
  if (source == nullptr || *source == '\0') {
    throw MissingFromCheckout("CORVANE_SOURCE_DIR is not set: run the tests through ctest");
  }
  std::string path = std::string(source) + "/" + relative;
  std::error_code error;
  // The error_code overloads report a failed query as false instead of throwing, so an unreadable
  // path gets the same MissingFromCheckout message.
  if (!exists(path, error)) {
    throw MissingFromCheckout(std::string("test ") + what + " missing from the checkout: " + path);
  }
  return path;
}

}  // namespace

std::string CheckoutFile(const std::string& relative) {
  return Checked(relative, std::filesystem::is_regular_file, "file");
}

std::string CheckoutFolder(const std::string& relative) {
  return Checked(relative, std::filesystem::is_directory, "folder");
}

}  // namespace corvane::testing
