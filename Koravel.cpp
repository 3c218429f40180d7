// The program block: creates the one service object and runs it as a service,
// or installs, uninstalls or checks it when given a switch.
#include <clocale>
#include <csignal>
#include <iostream>

#include "platform/Env.h"
#include "platform/ServiceHost.h"
#include "service/Check.h"
#include "service/main.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the signal thread takes the control signals.
  koravel::BlockControlSignals();
  // A closed standard error (the state lines) must fail a write, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "");
  koravel::ReloadTimeSeparator();
  koravel::TFirebirdVexoScheduler service;
  return koravel::RunServiceApplication(service, argc, argv,
                                        [&service] { return koravel::RunCheck(service, std::cout); });
}
