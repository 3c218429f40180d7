#include "platform/ServiceCommand.h"

#include "platform/Ascii.h"
#include "platform/Env.h"
#include "platform/IniFile.h"

namespace koravel {
namespace {

bool HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if ((arg[0] == '-' || arg[0] == '/') && EqualsIgnoringAsciiCase(arg + 1, name)) return true;
  }
  return false;
}

}  // namespace

ServiceCommand ParseServiceCommand(int argc, char** argv, std::string* bad_argument) {
  static constexpr const char* kSwitches[] = {"INSTALL", "UNINSTALL", "SILENT", "HELP", "H",
                                              "?",       "VERSION",   "CHECK",  "STATUS", "JSON"};
  auto has_long = [&](const char* name) {
    for (int i = 1; i < argc; ++i) {
      if (EqualsIgnoringAsciiCase(argv[i], name)) return true;
    }
    return false;
  };
  ServiceCommand command;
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
    if (!known) {
      command.action = ServiceCommand::kUsageError;
      if (bad_argument) *bad_argument = arg;
      return command;
    }
  }
  const bool install = HasSwitch(argc, argv, "INSTALL");
  const bool uninstall = HasSwitch(argc, argv, "UNINSTALL");
  const bool check = HasSwitch(argc, argv, "CHECK");
  const bool status = HasSwitch(argc, argv, "STATUS");
  command.json = HasSwitch(argc, argv, "JSON");
  command.silent = HasSwitch(argc, argv, "SILENT");
  if (HasSwitch(argc, argv, "HELP") || HasSwitch(argc, argv, "H") || HasSwitch(argc, argv, "?") ||
      has_long("--help")) {
    command.action = ServiceCommand::kHelp;
  } else if (HasSwitch(argc, argv, "VERSION") || has_long("--version")) {
    command.action = ServiceCommand::kVersion;
  } else if (check && (install || uninstall)) {
    // Checking never installs anything; asking for both is a mistake to point out.
    command.action = ServiceCommand::kUsageError;
    if (bad_argument) *bad_argument = install ? "-install" : "-uninstall";
  } else if (status && (install || uninstall || check)) {
    command.action = ServiceCommand::kUsageError;
    if (bad_argument) *bad_argument = install ? "-install" : uninstall ? "-uninstall" : "-check";
  } else if (command.json && !status) {
    command.action = ServiceCommand::kUsageError;
    if (bad_argument) *bad_argument = "-json";
  } else if (install) {
    command.action = ServiceCommand::kInstall;
  } else if (uninstall) {
    command.action = ServiceCommand::kUninstall;
  } else if (check) {
    command.action = ServiceCommand::kCheck;
  } else if (status) {
    command.action = ServiceCommand::kStatus;
  }
  return command;
}

std::string MissingConfigurationNote(const std::string& folder) {
  if (TIniFile(ConfigurationPath(folder)).Exists()) return "";
  return "There is no Koravel.ini in " + folder + ": the service starts with no databases until one is written there.";
}

}  // namespace koravel
