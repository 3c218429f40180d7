#include "platform/ChildProcess.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/Ascii.h"
#include "platform/Env.h"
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

// One argument of a .cmd or .bat script, on the line cmd.exe /c runs, as
// Rust's standard library writes it for the same case: quoted unless it holds
// only letters, digits and #$*+-./:?@\_ (so that cmd takes & | < > ^ ( ) and
// blanks inside it as text), a quote doubled, the backslashes before a quote
// or the closing quote doubled, so that a C runtime program the script hands
// %* to reads it back as it was. cmd still expands %NAME% in it, as on any line
// it runs.
void AppendScriptArgument(std::string& line, const std::string& arg) {
  if (arg.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("an argument of a .cmd or .bat script cannot hold a line break");
  bool quote = arg.empty() || arg.back() == '\\';
  for (const char c : arg) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || u >= 0x80 ||
                       std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
    if (!plain) quote = true;
  }
  if (quote) line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') line.append(backslashes, '\\').push_back('"');
      backslashes = 0;
    }
    line += c;
  }
  if (quote) line.append(backslashes, '\\').push_back('"');
}

std::string SystemFolder() {
  char path[MAX_PATH];
  const UINT n = GetSystemDirectoryA(path, sizeof path);
  return n == 0 || n >= sizeof path ? std::string("C:\\Windows\\System32") : std::string(path, n);
}

std::string WindowsFolder() {
  char path[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(path, sizeof path);
  return n == 0 || n >= sizeof path ? std::string("C:\\Windows") : std::string(path, n);
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The file name part of `path`: after its last \, / or :.
std::string_view LastPart(std::string_view path) {
  const std::size_t at = path.find_last_of("\\/:");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool HasExtension(std::string_view name, std::string_view extension) {
  return name.size() > extension.size() &&
         EqualsIgnoringAsciiCase(name.substr(name.size() - extension.size()), extension);
}

// Where `program` is found, and how it is started: the one answer for
// ProgramProblem (-check) and for ChildProcess (the service).
struct ResolvedProgram {
  // The file, with its full path; empty when none was found.
  std::string path;
  // A .cmd or .bat script, which only cmd.exe runs.
  bool script = false;
  // The folder in place of a program, when that is what was found.
  bool folder = false;
};

// CreateProcess's own rules for the first word of its command line, with one
// change: the current folder is not searched, as it is not where
// NoDefaultCurrentDirectoryInExePath is set, because the service's (the
// system folder) is not the one -check is run from. A name without an
// extension gets ".exe". A name without a path is searched in koravel.exe's
// folder, the system folder, the 16-bit system folder, the Windows folder and
// the folders of PATH, in this order; a relative path counts from koravel.exe's
// folder, as the MetricsFile path does.
ResolvedProgram ResolveProgram(const std::string& program) {
  ResolvedProgram r;
  std::string name = program;
  const std::string_view last = LastPart(name);
  if (last.find('.') == std::string_view::npos) name += ".exe";
  const bool has_path = program.find_first_of("\\/:") != std::string::npos;
  const bool absolute = name.size() > 1 && (name[1] == ':' || ((name[0] == '\\' || name[0] == '/') &&
                                                               (name[1] == '\\' || name[1] == '/')));
  std::vector<std::string> candidates;
  if (absolute) {
    candidates.push_back(name);
  } else if (has_path) {
    const bool rooted = name[0] == '\\' || name[0] == '/';
    candidates.push_back(rooted ? name : Env::Default()->ExecutableDirectory() + name);
  } else {
    std::vector<std::string> folders = {Env::Default()->ExecutableDirectory(), SystemFolder(),
                                        WindowsFolder() + "\\System", WindowsFolder()};
    const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (size > 0) {
      std::string path(size, '\0');
      const DWORD n = GetEnvironmentVariableA("PATH", path.data(), size);
      path.resize(n < size ? n : 0);
      std::size_t begin = 0;
      while (begin <= path.size()) {
        std::size_t end = path.find(';', begin);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(begin, end - begin);
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
        if (!folder.empty()) folders.push_back(folder);
        begin = end + 1;
      }
    }
    for (std::string& folder : folders) {
      if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
      candidates.push_back(folder + name);
    }
  }
  for (const std::string& candidate : candidates) {
    const DWORD attributes = GetFileAttributesA(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if (IsFolder(attributes)) {
      // A folder of that name is passed over, as CreateProcess passes it; one
      // named with its path is what was meant.
      if (!has_path) continue;
      r.folder = true;
    }
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(candidate.c_str(), sizeof full, full, nullptr);
    r.path = n == 0 || n >= sizeof full ? candidate : std::string(full, n);
    r.script = !r.folder && (HasExtension(r.path, ".cmd") || HasExtension(r.path, ".bat"));
    return r;
  }
  return r;
}

bool SameName(const std::string& entry, const std::string& name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  return EqualsIgnoringAsciiCase(entry.substr(0, name.size()), name);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Variables& variables)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) throw std::runtime_error(SystemMessageText(ERROR_FILE_NOT_FOUND));
  const ResolvedProgram program = ResolveProgram(argv[0]);
  if (program.path.empty()) throw std::runtime_error(SystemMessageText(ERROR_FILE_NOT_FOUND));
  if (program.folder) throw std::runtime_error(SystemMessageText(ERROR_ACCESS_DENIED));
  // The program is started as found, so that it is the one -check names.
  std::string application = program.path;
  std::string line;
  if (program.script) {
    // Windows runs a script only through cmd.exe; /c takes the rest of the
    // line, whose outer quotes /s removes, as one command.
    application = SystemFolder() + "\\cmd.exe";
    line = "\"" + application + "\" /d /e:ON /v:OFF /s /c \"\"" + program.path + "\"";
    for (std::size_t i = 1; i < argv.size(); ++i) {
      line += ' ';
      AppendScriptArgument(line, argv[i]);
    }
    line += '"';
  } else {
    AppendQuoted(line, program.path);
    for (std::size_t i = 1; i < argv.size(); ++i) {
      line += ' ';
      AppendQuoted(line, argv[i]);
    }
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
  if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE,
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
  const bool has_path = program.find_first_of("\\/:") != std::string::npos;
  const ResolvedProgram r = ResolveProgram(program);
  if (r.path.empty()) {
    if (has_path) return "the program " + program + " does not exist: correct the path, or install it";
    return "the program " + program + " is not found in koravel.exe's folder, the system folders or PATH: give its "
           "full path, or install it";
  }
  if (r.folder) return "the program " + program + " is a folder: name the program itself";
  HANDLE file = CreateFileA(r.path.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return "the program " + r.path + " may not be run by this account: " + SystemMessageText(GetLastError());
  char head[2] = {};
  DWORD read = 0;
  const bool executable = ReadFile(file, head, sizeof head, &read, nullptr) && read == 2 && head[0] == 'M' && head[1] == 'Z';
  CloseHandle(file);
  if (!r.script && !executable)
    return "the program " + r.path + " is no program Windows starts (an .exe, or a .cmd or .bat script): name its "
           "interpreter first, as in powershell.exe -NoProfile -File \"" + r.path + "\"";
  if (found) *found = r.script ? r.path + ", run by " + SystemFolder() + "\\cmd.exe /c" : r.path;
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
