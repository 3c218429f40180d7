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

ServiceCommand ParseServiceCommand(int full_argc, char** full_argv, std::string* complaint) {
  static constexpr const char* kSwitches[] = {"INSTALL", "UNINSTALL", "SILENT", "HELP", "H",
                                              "?",       "VERSION",   "CHECK",  "STATUS", "JSON", "FORCE"};
  ServiceCommand command;
  const auto refuse = [&](const std::string& arg) {
    command.action = ServiceCommand::kUsageError;
    if (complaint) *complaint = "unknown or misplaced argument \"" + ShownName(arg) + "\"";
    return command;
  };
  // The switches alone, without RUN's values, which may look like switches.
  std::vector<char*> switches{full_argc > 0 ? full_argv[0] : nullptr};
  bool run = false;
  for (int i = 1; i < full_argc; ++i) {
    char* arg = full_argv[i];
    // full_argv[i - 1] stands in for the program, so that only full_argv[i] is looked at.
    if (HasSwitch(2, full_argv + i - 1, "RUN")) {
      if (run) return refuse(arg);
      if (i + 2 >= full_argc) {
        command.action = ServiceCommand::kUsageError;
        if (complaint) {
          *complaint = i + 1 < full_argc ? "missing TASK_ID after \"" + std::string(arg) + " " +
                                               ShownName(full_argv[i + 1]) + "\""
                                         : "missing SECTION and TASK_ID after \"" + std::string(arg) + "\"";
        }
        return command;
      }
      run = true;
      command.section = full_argv[i + 1];
      command.task_id = full_argv[i + 2];
      i += 2;
      continue;
    }
    if (HasSwitch(2, full_argv + i - 1, "TIMEOUT")) {
      if (command.timeout || i + 1 >= full_argc) return refuse(arg);
      command.timeout = Seconds(full_argv[i + 1]);
      if (!command.timeout) return refuse(std::string(arg) + " " + full_argv[i + 1]);
      ++i;
      continue;
    }
    switches.push_back(arg);
  }
  const int argc = static_cast<int>(switches.size());
  char** argv = switches.data();
  auto has_long = [&](const char* name) {
    for (int i = 1; i < argc; ++i) {
      if (EqualsIgnoringAsciiCase(argv[i], name)) return true;
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool known = EqualsIgnoringAsciiCase(arg, "--help") || EqualsIgnoringAsciiCase(arg, "--version");
    // argv[i - 1] stands in for the program, so that only argv[i] is looked at.
    for (const char* name : kSwitches) known = known || HasSwitch(2, argv + i - 1, name);
    // The section -status names: the one argument after it (or after -json) that is no switch.
    if (!known && i > 1 && (HasSwitch(2, argv + i - 2, "STATUS") || HasSwitch(2, argv + i - 2, "JSON")) &&
        command.status_section.empty() && arg[0] != '-' &&
        arg[0] != '/' && arg[0] != '\0') {
      command.status_section = arg;
      continue;
    }
    if (!known) return refuse(arg);
  }
  const bool install = HasSwitch(argc, argv, "INSTALL");
  const bool uninstall = HasSwitch(argc, argv, "UNINSTALL");
  const bool check = HasSwitch(argc, argv, "CHECK");
  const bool status = HasSwitch(argc, argv, "STATUS");
  command.json = HasSwitch(argc, argv, "JSON");
  command.silent = HasSwitch(argc, argv, "SILENT");
  command.force = HasSwitch(argc, argv, "FORCE");
  if (HasSwitch(argc, argv, "HELP") || HasSwitch(argc, argv, "H") || HasSwitch(argc, argv, "?") ||
      has_long("--help")) {
    command.action = ServiceCommand::kHelp;
  } else if (HasSwitch(argc, argv, "VERSION") || has_long("--version")) {
    command.action = ServiceCommand::kVersion;
  } else if (check && (install || uninstall)) {
    // Checking never installs anything; asking for both is a mistake to point out.
    refuse(install ? "-install" : "-uninstall");
  } else if (status && (install || uninstall || check || run)) {
    refuse(install ? "-install" : uninstall ? "-uninstall" : check ? "-check" : "-run");
  } else if (command.json && !status) {
    refuse("-json");
  } else if (run && (install || uninstall || check)) {
    refuse(install ? "-install" : uninstall ? "-uninstall" : "-check");
  } else if (command.force && !run) {
    refuse("-force");
  } else if (command.timeout && !check && !status && !run) {
    refuse("-timeout");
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
