// What the Windows tests under Wine do on the Unix side of the machine: the
// Unix path of a file, and Unix programs run to their end (a shell, isql, the
// test servers' script). Throws std::runtime_error where Wine offers neither.
// Test threads only.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace koravel {

// The Unix path Wine maps `path` to.
inline std::string UnixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  std::wstring wide(path.begin(), path.end());
  char* unix_path = to_unix ? to_unix(wide.c_str()) : nullptr;
  if (unix_path == nullptr) throw std::runtime_error("no Unix path for " + path);
  std::string result = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

// The Windows path of the Unix path `path`.
inline std::string WindowsPath(const std::string& path) {
  using ToDos = WCHAR*(CDECL*)(const char*);
  auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  WCHAR* dos_path = to_dos ? to_dos(path.c_str()) : nullptr;
  if (dos_path == nullptr) throw std::runtime_error("no Windows path for " + path);
  std::string result;
  for (const WCHAR* p = dos_path; *p != 0; ++p) result.push_back(static_cast<char>(*p));
  HeapFree(GetProcessHeap(), 0, dos_path);
  return result;
}

// Runs the Unix program `argv[0]` (searched in PATH) with `argv` and waits for
// it; returns its exit status. It inherits the Unix side's environment.
inline long RunUnix(std::vector<std::string> argv) {
  using Spawn = LONG(CDECL*)(char* const*, int);
  auto spawn = reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
  if (spawn == nullptr) throw std::runtime_error("Wine cannot run a Unix program here");
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return spawn(pointers.data(), 1);
}

// Runs `script` with /bin/sh, its positional parameters $1... being `args`; as RunUnix.
inline long RunShell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunUnix(argv);
}

}  // namespace koravel
