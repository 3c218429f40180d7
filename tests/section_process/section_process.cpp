// A section worker in a process of its own, for tests that must freeze
// (SIGSTOP) or kill a worker while it holds a task's row: one tick of the
// section "Holder" on the tasks table TASKS, its lines on standard output as
// they come, then "tick over" and exit status 0 (1 when the tick raised).
//
//   section_process DATABASE PASSWORD IDLE_SECONDS
//
// IDLE_SECONDS replaces the idle bound the worker asks of the server.
#include <cstdio>
#include <exception>
#include <string>

#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace {

class StandardOutput : public koravel::SectionLog {
 public:
  void WriteLog(const std::string& section, const std::string& message) override {
    std::printf("%s: %s\n", section.c_str(), message.c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATABASE PASSWORD IDLE_SECONDS\n", argv[0]);
    return 2;
  }
  StandardOutput out;
  koravel::TSectionModule worker(out);
  koravel::SectionSettings settings;
  settings.name = "Holder";
  settings.database = argv[1];
  settings.password = argv[2];
  settings.interval = 0;
  worker.Configure(settings);
  koravel::SectionTestSeam::SetIdleBound(worker, static_cast<uint32_t>(std::stoul(argv[3])));
  int status = 0;
  try {
    worker.TimerTimer();
  } catch (const std::exception& e) {
    std::printf("raised: %s\n", e.what());
    status = 1;
  }
  std::printf("tick over\n");
  std::fflush(stdout);
  return status;
}
