// taldrum_unit_file <executable> <folder>: prints the systemd unit that the Debian package
// installs, the very text that `taldrum_service /install` writes for a program in that folder.
#include <exception>
#include <iostream>

#include "service/systemd_unit.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: taldrum_unit_file <executable> <folder>\n";
    return 2;
  }
  try {
    std::cout << taldrum::SystemdUnitText(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
