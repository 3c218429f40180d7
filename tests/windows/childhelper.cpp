// What the OnFailure tests start on Windows: "record FILE ARGS..." writes its
// arguments and the KORAVEL_ variables to FILE, one per line (values with
// their line breaks as \n); "exit N" exits with N; "hang FILE" starts a copy
// of itself that hangs, writes that copy's process id to FILE and hangs too.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\r') {
      out += "\\r";
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "record") == 0) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += "arg=" + Escaped(argv[i]) + "\n";
    for (const char* name : {"KORAVEL_EVENT", "KORAVEL_SECTION", "KORAVEL_TASK", "KORAVEL_RESULT", "KORAVEL_TIME"}) {
      char value[8192] = {};
      const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
      text += name;
      if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        text += " unset\n";
      } else {
        text += "=";
        text += Escaped(value);
        text += "\n";
      }
    }
    const std::string part = std::string(argv[2]) + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) return 2;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    MoveFileA(part.c_str(), argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hang") == 0) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string line = std::string("\"") + self + "\" sleep";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 4;
    const std::string part = std::string(argv[2]) + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) return 2;
    std::fprintf(f, "%lu", static_cast<unsigned long>(pi.dwProcessId));
    std::fclose(f);
    MoveFileA(part.c_str(), argv[2]);
    Sleep(INFINITE);
  }
  if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) Sleep(INFINITE);
  return 1;
}
