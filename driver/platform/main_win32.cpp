// The Windows driver, built twice from this file: the console build
// (TILLWIRE_CONSOLE_BUILD, shipped as TillwireDOS.dat) and the windowed build
// (TillwireWIN32.dat). They differ only in where the last-resort report goes.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "entry.h"
#include "input_resolution.h"

namespace {

#ifdef TILLWIRE_CONSOLE_BUILD
constexpr bool kConsoleBuild = true;
#else
constexpr bool kConsoleBuild = false;
#endif

void ShowMessageBox(const std::string& text) {
    MessageBoxA(nullptr, text.c_str(), "Tillwire", MB_OK | MB_APPLMODAL);
}

// An error nothing else handled: its description, then exit code 1.
int LastResortReport(const std::string& description) {
    if (kConsoleBuild) {
        const std::string line = description + "\r\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } else {
        MessageBoxA(nullptr, description.c_str(), "Application Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
    }
    return 1;
}

int DriverMain() {
    try {
        // The start parameters come from the raw command line; the first
        // word is the program's own name.
        std::vector<std::string> words = tillwire::SplitCommandLine(GetCommandLineA());
        if (!words.empty()) words.erase(words.begin());
        tillwire::RunDriver(words, ShowMessageBox);
        return 0;
    } catch (const std::exception& error) {
        return LastResortReport(error.what());
    } catch (...) {
        return LastResortReport("Unknown error");
    }
}

}  // namespace

#ifdef TILLWIRE_CONSOLE_BUILD
int main() { return DriverMain(); }
#else
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return DriverMain(); }
#endif
