// corvane-snapshot DIR: writes a complete test model snapshot under DIR.
#include <iostream>
#include <string>

#include "tools/snapshot/snapshot_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corvane-snapshot DIR" << std::endl;
    return 2;
  }
  std::string error;
  if (!corvane::snapshot::WriteSnapshot(argv[1], &error)) {
    std::cerr << "corvane-snapshot: " << error << std::endl;
    return 1;
  }
  return 0;
}
