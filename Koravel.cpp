// The program block: creates the one service object and runs it as a service,
// or installs or uninstalls it when given a switch.
#include <clocale>
#include <cstdio>

#include "platform/Env.h"
#include "platform/ServiceHost.h"
#include "service/main.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the signal thread takes the control signals.
  koravel::BlockControlSignals();
  std::setlocale(LC_ALL, "");
  koravel::ReloadTimeSeparator();
  koravel::TFirebirdVexoScheduler service;
  return koravel::RunServiceApplication(service, argc, argv, [] {
    std::fputs("koravel: -check is not available in this build\n", stderr);
    return 1;
  });
}
