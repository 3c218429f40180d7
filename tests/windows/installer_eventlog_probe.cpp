// Writes one error record through the program's event log: the identity is the
// first argument, or the executable's file name when it is "-"; the message is
// the second.
#include <string>

#include "platform/EventLog.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string identity = argv[1];
  koravel::EventLog::Default()->Error(identity == "-" ? koravel::ExecutableFileName() : identity,
                                      argv[2]);
  return 0;
}
