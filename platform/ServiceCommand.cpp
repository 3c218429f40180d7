#include "platform/ServiceCommand.h"

#include <charconv>
#include <climits>
#include <string_view>
#include <vector>

#include "platform/Ascii.h"
#include "platform/Env.h"
#include "platform/IniFile.h"
#include "platform/ShownText.h"

namespace koravel {
namespace {

// Matches the whole argument after its one-character prefix, so "--help" does not match "HELP" and
// needs has_long. An empty argument fails the prefix test.
bool HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if ((arg[0] == '-' || arg[0] == '/') && EqualsIgnoringAsciiCase(arg + 1, name)) return true;
  }
  return false;
}

// TIMEOUT's seconds: decimal digits alone, so that a slip ("10s", "-1") is
// told rather than taken for some other bound.
std::optional<uint32_t> Seconds(std::string_view text) {
  uint32_t seconds = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, seconds);
  if (text.empty() || text[0] < '0' || text[0] > '9' || error != std::errc() || at != end || seconds > INT32_MAX) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

namespace {

constexpr const char* kSwitches[] = {"INSTALL", "UNINSTALL", "SILENT", "HELP", "H",
                                     "?",       "VERSION",   "CHECK",  "STATUS", "JSON", "FORCE"};

// Marks `command` refused for the argument `arg`.
void Refuse(ServiceCommand& command, const std::string& arg, std::string* complaint) {
  command.action = ServiceCommand::kUsageError;
  if (complaint) *complaint = "unknown or misplaced argument \"" + ShownName(arg) + "\"";
}

// Takes -run's section and task and -timeout's seconds into `command` and
// gives the switches left, the program first; false when an argument is
// refused (the command says so).
bool TakeValues(int full_argc, char** full_argv, ServiceCommand& command, std::vector<char*>& switches, bool& run,
                std::string* complaint) {
  switches.push_back(full_argc > 0 ? full_argv[0] : nullptr);
  for (int i = 1; i < full_argc; ++i) {
    char* arg = full_argv[i];
    // full_argv[i - 1] stands in for the program, so that only full_argv[i] is looked at.
    if (HasSwitch(2, full_argv + i - 1, "RUN")) {
      if (run) return Refuse(command, arg, complaint), false;
      if (i + 2 >= full_argc) {
        command.action = ServiceCommand::kUsageError;
        if (complaint) {
          *complaint = i + 1 < full_argc ? "missing TASK_ID after \"" + std::string(arg) + " " +
                                               ShownName(full_argv[i + 1]) + "\""
                                         : "missing SECTION and TASK_ID after \"" + std::string(arg) + "\"";
        }
        return false;
      }
      run = true;
      command.section = full_argv[i + 1];
      command.task_id = full_argv[i + 2];
      i += 2;
      continue;
    }
    if (HasSwitch(2, full_argv + i - 1, "TIMEOUT")) {
      if (command.timeout || i + 1 >= full_argc) return Refuse(command, arg, complaint), false;
      command.timeout = Seconds(full_argv[i + 1]);
      if (!command.timeout) return Refuse(command, std::string(arg) + " " + full_argv[i + 1], complaint), false;
      ++i;
      continue;
    }
    switches.push_back(arg);
  }
  return true;
}

bool HasLong(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (EqualsIgnoringAsciiCase(argv[i], name)) return true;
  }
  return false;
}

// Every switch is known, and -status's section (the one argument after it, or
// after -json, that is no switch) goes into `command`; false when one is refused.
bool TakeSwitches(int argc, char** argv, ServiceCommand& command, std::string* complaint) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool known = EqualsIgnoringAsciiCase(arg, "--help") || EqualsIgnoringAsciiCase(arg, "--version");
    // argv[i - 1] stands in for the program, so that only argv[i] is looked at.
    for (const char* name : kSwitches) known = known || HasSwitch(2, argv + i - 1, name);
    if (!known && i > 1 && (HasSwitch(2, argv + i - 2, "STATUS") || HasSwitch(2, argv + i - 2, "JSON")) &&
        command.status_section.empty() && arg[0] != '-' && arg[0] != '/' && arg[0] != '\0') {
      command.status_section = arg;
      continue;
    }
    if (!known) return Refuse(command, arg, complaint), false;
  }
  return true;
}

// The action the switches ask for, or a refusal of a mix that makes no sense.
void ChooseAction(int argc, char** argv, bool run, ServiceCommand& command, std::string* complaint) {
  const bool install = HasSwitch(argc, argv, "INSTALL");
  const bool uninstall = HasSwitch(argc, argv, "UNINSTALL");
  const bool check = HasSwitch(argc, argv, "CHECK");
  const bool status = HasSwitch(argc, argv, "STATUS");
  command.json = HasSwitch(argc, argv, "JSON");
  command.silent = HasSwitch(argc, argv, "SILENT");
  command.force = HasSwitch(argc, argv, "FORCE");
  if (HasSwitch(argc, argv, "HELP") || HasSwitch(argc, argv, "H") || HasSwitch(argc, argv, "?") ||
      HasLong(argc, argv, "--help")) {
    command.action = ServiceCommand::kHelp;
  } else if (HasSwitch(argc, argv, "VERSION") || HasLong(argc, argv, "--version")) {
    command.action = ServiceCommand::kVersion;
  } else if (check && (install || uninstall)) {
    // Checking never installs anything; asking for both is a mistake to point out.
    Refuse(command, install ? "-install" : "-uninstall", complaint);
  } else if (status && (install || uninstall || check || run)) {
    Refuse(command, install ? "-install" : uninstall ? "-uninstall" : check ? "-check" : "-run", complaint);
  } else if (command.json && !status) {
    Refuse(command, "-json", complaint);
  } else if (run && (install || uninstall || check)) {
    Refuse(command, install ? "-install" : uninstall ? "-uninstall" : "-check", complaint);
  } else if (command.force && !run) {
    Refuse(command, "-force", complaint);
  } else if (command.timeout && !check && !status && !run) {
    Refuse(command, "-timeout", complaint);
  } else if (install) {
    command.action = ServiceCommand::kInstall;
  } else if (uninstall) {
    command.action = ServiceCommand::kUninstall;
  } else if (check) {
    command.action = ServiceCommand::kCheck;
  } else if (status) {
    command.action = ServiceCommand::kStatus;
  } else if (run) {
    command.action = ServiceCommand::kRunTask;
  }
}

}  // namespace

ServiceCommand ParseServiceCommand(int full_argc, char** full_argv, std::string* complaint) {
  ServiceCommand command;
  // The switches alone, without RUN's values, which may look like switches.
  std::vector<char*> switches;
  bool run = false;
  if (!TakeValues(full_argc, full_argv, command, switches, run, complaint)) return command;
  const int argc = static_cast<int>(switches.size());
  if (!TakeSwitches(argc, switches.data(), command, complaint)) return command;
  ChooseAction(argc, switches.data(), run, command, complaint);
  return command;
}

std::string PortableSwitchesText() {
  return "  -check       read Koravel.ini, connect to each database and check its tasks table;\n"
         "               runs no task, changes nothing; exit status 0 when every section is usable\n"
         "  -status      each task's last run, outcome, next due time and missed window, of every\n"
         "               section or of SECTION; first line and exit status as monitoring plugins\n"
         "               give them (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN); changes nothing\n"
         "  -json        with -status: the same as one JSON document\n"
         "  -run SECTION TASK_ID [-force]\n"
         "               run task ID_TASKS=TASK_ID of that section now, whatever its time and\n"
         "               last run, also while the service runs; a disabled task only with\n"
         "               -force; exit status 0 when it succeeded, 1 when it failed or was\n"
         "               refused, 2 when Koravel.ini has no such section\n"
         "  -timeout N   with -check, -status or -run: each call to a server waits at most N\n"
         "               seconds (0: no limit); without it the section's Timeout, or 10\n"
         "               seconds, and -run's task statement as long as Timeout lets it\n"
         "  -help        this text (also --help, -h, /?)\n"
         "  -version     the program's version (also --version)\n"
         "Switches ignore case and may begin with - or /.\n";
}

std::string MissingConfigurationNote(const std::string& folder) {
  if (TIniFile(ConfigurationPath(folder)).Exists()) return "";
  return "There is no Koravel.ini in " + folder + ": the service starts with no databases until one is written there.";
}

}  // namespace koravel
