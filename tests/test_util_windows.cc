// Running the command on Windows (and under Wine).
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

// Doubles the bytes of each line end: "a\n" comes back as the three bytes "a\r\n". Expected text
// must hold bare newlines, since a "\r\n" already in it would become "\r\r\n".
std::string TextLines(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Quotes one argument so that the C runtime's parser gives it back as is.
static std::string Quote(const std::string& arg) {
  // An empty argument goes on to be quoted, as otherwise it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote, so the run is held back until the next
    // character is known. Two of them before a quote become five, two before a letter stay two.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled to keep it from escaping that
  // quote.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

static std::wstring Wide(const std::string& utf8) {
  // UTF-16 needs no more units than UTF-8 has bytes; the extra one keeps the buffer from being
  // empty.
  std::wstring wide(utf8.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                              &wide[0], static_cast<int>(wide.size()));
  wide.resize(n);
  return wide;
}

static HANDLE Inheritable(const char* name, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

static std::string Drain(const std::string& path) {
  std::string text = ReadFile(path);
  DeleteFileA(path.c_str());
  return text;
}

static RunResult Run(std::wstring wide_command, const RunOptions& options) {
  // The child takes this process's environment; what it is given is taken
  // back afterwards.
  std::vector<std::string> restore;
  for (const std::string& kv : options.env) {
    const std::string name = kv.substr(0, kv.find('='));
    const char* old = getenv(name.c_str());
    // A variable that was not set is kept as "name=", which makes _putenv remove it again.
    restore.push_back(name + "=" + (old == nullptr ? "" : old));
    _putenv(kv.c_str());
  }

  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  // The process ID keeps test programs running side by side apart. Runs within one process share
  // both names, so they must follow one another.
  const std::string out_path = std::string(tmp) + "zelba-out-" + std::to_string(GetCurrentProcessId());
  const std::string err_path = std::string(tmp) + "zelba-err-" + std::to_string(GetCurrentProcessId());
  HANDLE in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inheritable(out_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(err_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);

  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  // The flag above stays set either way, so leaving the handles null gives the child no streams.
  if (!options.no_standard_streams) {
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
  }
  PROCESS_INFORMATION pi = {};
  // The status stays -1 if the process cannot be started; real exit codes are cut to 0 to 255.
  RunResult result = {-1, "", ""};
  // No console at all, so that the key wait has nothing to wait on.
  if (CreateProcessW(nullptr, &wide_command[0], nullptr, nullptr, TRUE, DETACHED_PROCESS,
                     nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.status = static_cast<int>(code & 0xFF);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  for (const std::string& kv : restore) _putenv(kv.c_str());
  // These handles do not share deletion, so Drain could not delete the files while they are open.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  result.out = Drain(out_path);
  result.err = Drain(err_path);
  return result;
}

RunResult RunZelba(const std::vector<std::string>& args, const RunOptions& options) {
  std::string command = Quote(ZELBA_BINARY);
  for (const std::string& a : args) command.append(" ").append(Quote(a));
  return Run(Wide(command), options);
}

// The arguments are passed on unquoted, as UTF-16, so they can hold units that UTF-8 cannot spell.
// The caller quotes them where needed.
RunResult RunZelbaWide(const std::wstring& arguments) {
  return Run(Wide(Quote(ZELBA_BINARY)) + L" " + arguments, RunOptions());
}

// Death tests start a new process here rather than fork.
const char* ForkSkip() { return nullptr; }
