/*
 * Runs a list of cases in order and turns an exception that leaves a case into a failure of that
 * case alone. The checks throw CheckFailed with their place in the source, and run() catches it,
 * prints the result and goes on. The other helpers convert text, find the program and collect
 * output, either from this process through StdoutCapture or from a child through runProgram.
 */
#pragma once

// A small Qt-free test runner for the Windows programs (QtTest needs Qt, and Debian has no Qt for
// MinGW): CHECK stops the case on the first failure; run() prints each failure and "N passed, N failed".

// Winsock must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <filesystem>
#include <functional>
#include <io.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace wintest
{

struct CheckFailed : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

inline void check(bool ok, const char* what, const char* file, int line)
{
    if (!ok)
        throw CheckFailed(std::string(file) + ":" + std::to_string(line) + ": " + what);
}

template <class A, class B>
void checkEqual(const A& actual, const B& expected, const char* what, const char* file, int line)
{
    if (actual == expected)
        return;
    // The message is built only on failure, so both types need operator<< as well as ==. The
    // quotes make a trailing newline or an empty value visible.
    std::ostringstream text;
    text << file << ":" << line << ": " << what << "\n    actual:   \"" << actual << "\"\n    expected: \"" << expected
         << "\"";
    throw CheckFailed(text.str());
}

// These have to be macros: the condition's text and the file and line must come from the place of
// use.
#define CHECK(condition) ::wintest::check((condition), #condition, __FILE__, __LINE__)
#define CHECK_EQ(actual, expected)                                                                                     \
    ::wintest::checkEqual((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)

struct Case
{
    const char* name;
    std::function<void()> run;
};

inline int run(const std::vector<Case>& cases)
{
    int passed = 0;
    int failed = 0;
    for (const Case& test : cases) {
        try {
            test.run();
            ++passed;
            std::printf("PASS   %s\n", test.name);
        } catch (const std::exception& failure) {
            ++failed;
            std::printf("FAIL   %s\n  %s\n", test.name, failure.what());
        }
        // Flushing after each case keeps the finished results visible if a later case ends the
        // process.
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

inline std::wstring widen(const std::string& utf8)
{
    // The first call only measures and the second converts. The size is passed explicitly, so no
    // terminator is counted; empty input measures 0 and gives an empty string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

inline std::filesystem::path programPath()
{
    std::wstring path(MAX_PATH, L'\0');
    // The call returns the length without the terminator, so the resize cuts off the unused zeros.
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

inline std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable becomes an empty string, because a std::string must not be built from
    // null.
    return value ? value : "";
}

// Whether this runs under Wine rather than on Windows itself.
inline bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Captures what this process writes to standard output through the C runtime (every module shares
// the one msvcrt), from construction until finish().
class StdoutCapture
{
public:
    explicit StdoutCapture(std::filesystem::path file) : file(std::move(file))
    {
        // Text already buffered must go to the real output before the descriptor is switched, or
        // it would end up in the capture.
        std::fflush(stdout);
        saved = _dup(_fileno(stdout));
        // The parameter of the same name has been moved from, so the member must be named
        // explicitly. Opening for writing also empties the file left by an earlier capture.
        std::FILE* target = _wfopen(this->file.c_str(), L"wb");
        _dup2(_fileno(target), _fileno(stdout));
        // Standard output now has its own duplicate of the descriptor, so the file stays open for
        // it.
        std::fclose(target);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() { finish(); }

    std::string finish()
    {
        // A negative value means that the capture has ended: further calls, the destructor's
        // included, return the stored text and restore nothing.
        if (saved < 0)
            return text;
        // The flush has to come before the descriptor is restored, so that the last buffered text
        // still reaches the file.
        std::fflush(stdout);
        _dup2(saved, _fileno(stdout));
        _close(saved);
        saved = -1;
        std::FILE* source = _wfopen(file.c_str(), L"rb");
        char buffer[4096];
        size_t read = 0;
        while (source && (read = std::fread(buffer, 1, sizeof(buffer), source)) > 0)
            text.append(buffer, read);
        if (source)
            std::fclose(source);
        return text;
    }

private:
    std::filesystem::path file;
    int saved = -1;
    std::string text;
};

// Runs a program with arguments and returns what it wrote to standard output; its exit code in *exitCode.
inline std::string runProgram(const std::filesystem::path& program, const std::wstring& arguments, DWORD* exitCode)
{
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return {};
    // The child should inherit only the write end, so the read end is taken out of inheritance.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    // The quoted program path comes first as the child's argument 0, so its own arguments start at
    // index 1. CreateProcessW may write to this buffer, so it cannot be a constant.
    std::wstring commandLine = L"\"" + program.wstring() + L"\" " + arguments;
    const BOOL started = CreateProcessW(
        program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The parent's copy of the write end must be closed before reading, or ReadFile would never
    // see the end of the pipe.
    CloseHandle(writeEnd);
    std::string output;
    if (started) {
        char buffer[4096];
        DWORD read = 0;
        // The output is drained before the wait, since a child that fills the pipe would block and
        // never exit. If the program did not start, *exitCode keeps the value the caller gave it.
        while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            output.append(buffer, read);
        WaitForSingleObject(process.hProcess, 30000);
        GetExitCodeProcess(process.hProcess, exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(readEnd);
    return output;
}

} // namespace wintest
