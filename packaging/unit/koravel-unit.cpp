// koravel-unit EXECUTABLE [FIREBIRD_UNIT...]: writes to standard output the
// systemd unit that `EXECUTABLE -install` would write on a machine whose
// Firebird server units are FIREBIRD_UNIT..., so that the package ships the
// same unit as -install. Exit status 1 with the reason on standard error for a
// path systemd cannot start, 2 without arguments. Built beside the program;
// never installed.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/linux/ServiceInstaller.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " EXECUTABLE [FIREBIRD_UNIT...]\n";
    return 2;
  }
  try {
    std::cout << koravel::ServiceInstaller::UnitText(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return std::cout.flush() ? 0 : 1;
}
