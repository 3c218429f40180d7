// The program block: creates the one service object and runs it as a service,
// or installs, uninstalls or checks it, shows its tasks' status or runs one
// task, when given a switch.
#include <clocale>
#include <iostream>

#include "platform/Env.h"
#include "platform/ServiceCommand.h"
#include "platform/ServiceHost.h"
#include "service/Check.h"
#include "service/RunNow.h"
#include "service/Status.h"
#include "service/main.h"

int main(int argc, char** argv) {
  // Before any thread exists: threads inherit what it sets up.
  koravel::PrepareServiceProcess();
  std::setlocale(LC_ALL, "");
  koravel::ReloadTimeSeparator();
  koravel::TFirebirdVexoScheduler service;
  return koravel::RunServiceApplication(
      service, argc, argv, [](const koravel::ServiceCommand& c) { return koravel::RunCheck(std::cout, c.timeout); },
      [](const koravel::ServiceCommand& c) {
        return koravel::RunStatus(std::cout, c.status_section, c.json, c.timeout);
      },
      [](const koravel::ServiceCommand& c) {
        return koravel::RunTaskNow(c.section, c.task_id, c.force, std::cout, std::cerr, c.timeout);
      });
}
