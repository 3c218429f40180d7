#include "platform/ChildProcess.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/Ascii.h"
#include "platform/windows/SystemMessage.h"

namespace koravel {

struct ChildProcess::State {
  HANDLE process = nullptr;
  // Null where the process could not be put in a job: then it is ended alone.
  HANDLE job = nullptr;
  std::optional<ChildEnd> end;
};

namespace {

// One argument as the C runtime's command-line parser takes it back: quoted
// when it holds a blank or a quote or is empty, a quote escaped with a
// backslash, and the backslashes before a quote or the closing quote doubled.
void AppendQuoted(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

bool SameName(const std::string& entry, const std::string& name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  return EqualsIgnoringAsciiCase(entry.substr(0, name.size()), name);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Variables& variables)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) throw std::runtime_error(SystemMessageText(ERROR_FILE_NOT_FOUND));
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    AppendQuoted(line, a);
  }
  std::vector<std::string> entries;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* e = block; *e != '\0'; e += std::char_traits<char>::length(e) + 1) {
      const std::string entry(e);
      bool replaced = false;
      for (const auto& [name, value] : variables) replaced = replaced || SameName(entry, name);
      if (!replaced) entries.push_back(entry);
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::string environment;
  for (const std::string& e : entries) {
    environment += e;
    environment += '\0';
  }
  environment += '\0';

  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts escapes it.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, environment.data(), nullptr,
                      &si, &pi)) {
    throw std::runtime_error(SystemMessageText(GetLastError()));
  }
  state_->process = pi.hProcess;
  state_->job = CreateJobObjectA(nullptr, nullptr);
  if (state_->job != nullptr && !AssignProcessToJobObject(state_->job, pi.hProcess)) {
    CloseHandle(state_->job);
    state_->job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
}

ChildProcess::~ChildProcess() {
  if (!state_->end && state_->process != nullptr) {
    End(true);
    WaitForSingleObject(state_->process, 5000);
  }
  if (state_->job != nullptr) CloseHandle(state_->job);
  if (state_->process != nullptr) CloseHandle(state_->process);
}

std::optional<ChildEnd> ChildProcess::Ended() {
  if (state_->end) return state_->end;
  if (WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(state_->process, &code);
  state_->end = ChildEnd{false, static_cast<int>(code)};
  return state_->end;
}

bool ChildProcess::AllEnded() { return Ended().has_value(); }

void ChildProcess::End(bool /*force*/) noexcept {
  if (state_->end) return;
  if (state_->job == nullptr || !TerminateJobObject(state_->job, 1)) TerminateProcess(state_->process, 1);
}

struct ChildWaiter::State {
  HANDLE event = nullptr;
};

ChildWaiter::ChildWaiter() : state_(std::make_unique<State>()) {
  state_->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (state_->event == nullptr) throw std::runtime_error(SystemMessageText(GetLastError()));
}

ChildWaiter::~ChildWaiter() { CloseHandle(state_->event); }

void ChildWaiter::Wait(const std::vector<ChildProcess*>& children, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<HANDLE> handles{state_->event};
  for (ChildProcess* c : children) {
    if (c->state_->end) return;
    // The wait takes at most MAXIMUM_WAIT_OBJECTS; the caller runs only a few.
    if (handles.size() < MAXIMUM_WAIT_OBJECTS) handles.push_back(c->state_->process);
  }
  DWORD ms = INFINITE;
  if (timeout) ms = static_cast<DWORD>(std::clamp<int64_t>(timeout->count(), 0, 24LL * 3600 * 1000));
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
}

void ChildWaiter::Wake() noexcept { SetEvent(state_->event); }

std::string ProgramProblem(const std::string& program, std::string* found) {
  if (program.empty()) return "names no program: write the program's path first";
  char path[MAX_PATH * 4];
  const bool has_path = program.find_first_of("\\/:") != std::string::npos;
  const DWORD n = SearchPathA(nullptr, program.c_str(), ".exe", sizeof path, path, nullptr);
  if (n == 0 || n >= sizeof path) {
    if (has_path) return "the program " + program + " does not exist: correct the path, or install it";
    return "the program " + program + " is not found in the folders Windows searches (PATH among them): give its "
           "full path, or install it";
  }
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "the program " + program + " is a folder: name the program itself";
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return "the program " + std::string(path) + " may not be run by this account: " + SystemMessageText(GetLastError());
  CloseHandle(file);
  if (found) *found = path;
  return "";
}

std::string Iso8601LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  std::tm utc{};
  localtime_s(&local, &s);
  gmtime_s(&utc, &s);
  // The two readings differ by the offset, across a day or a year at most.
  long days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const long offset = ((days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  const char zone[] = {offset < 0 ? '-' : '+', static_cast<char>('0' + minutes / 600), static_cast<char>('0' + minutes / 60 % 10),
                       ':', static_cast<char>('0' + minutes % 60 / 10), static_cast<char>('0' + minutes % 10), '\0'};
  return std::string(text) + zone;
}

std::string HostName() {
  char name[256];
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return "";
  return std::string(name, size);
}

}  // namespace koravel
