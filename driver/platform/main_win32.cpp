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
#include "result_code.h"
#include "run_notices.h"
#include "stop_request.h"

namespace {

#ifdef TILLWIRE_CONSOLE_BUILD
constexpr bool kConsoleBuild = true;
#else
constexpr bool kConsoleBuild = false;
#endif

// Notices about the batch journal: the console build prints them as they
// come; the windowed build has nowhere to show them but the message that
// ends the run.
std::string g_notices;

void OnNotice(const std::string& text) {
    if (kConsoleBuild) {
        const std::string line = "Tillwire: " + text + "\r\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } else {
        g_notices += "\r\n\r\n" + text;
    }
}

void ShowMessageBox(const std::string& text) {
    // A notice the message already says is not repeated.
    const std::string more = g_notices.find(text) == std::string::npos ? g_notices : std::string();
    MessageBoxA(nullptr, (text + more).c_str(), "Tillwire", MB_OK | MB_APPLMODAL);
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

// The exit code of a run that was asked to stop, as Windows gives a console
// program ended by Ctrl-C.
constexpr int kStoppedExitCode = static_cast<int>(0xC000013Au);

// Set once the run has ended, so that a logoff or shutdown handler can hold
// the process until the journal is on disk.
HANDLE g_runFinished = nullptr;

void HoldUntilTheRunHasEnded() {
    // The system ends the process soon after the handler returns and waits
    // only a few seconds for it; the transaction in flight is shorter.
    if (g_runFinished) WaitForSingleObject(g_runFinished, 15000);
}

#ifdef TILLWIRE_CONSOLE_BUILD
// Ctrl-C, Ctrl-Break, closing the console window, logoff and shutdown stop
// the run gracefully: the transaction in flight finishes, no further line is
// sent, and the batch journal keeps the run for the next start.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            tillwire::RequestStop(static_cast<int>(event) + 1);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            tillwire::RequestStop(static_cast<int>(event) + 1);
            HoldUntilTheRunHasEnded();
            return TRUE;
        default:
            return FALSE;
    }
}

void CatchStopEvents() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
#else
// A windowed program hears of the end of the session through a window: a
// hidden one on a thread of its own, since the run blocks on the port.
LRESULT CALLBACK SessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            tillwire::RequestStop(WM_QUERYENDSESSION);
            return TRUE;
        case WM_ENDSESSION:
            if (wParam) {
                tillwire::RequestStop(WM_ENDSESSION);
                HoldUntilTheRunHasEnded();
            }
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

DWORD WINAPI WatchTheSession(LPVOID) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = SessionWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TillwireSessionWatch";
    if (!RegisterClassA(&windowClass)) return 0;
    if (!CreateWindowA(windowClass.lpszClassName, "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                       windowClass.hInstance, nullptr)) {
        return 0;
    }
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    return 0;
}

void CatchStopEvents() {
    HANDLE thread = CreateThread(nullptr, 0, WatchTheSession, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
}
#endif

int RunOnce();

int DriverMain() {
    g_runFinished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CatchStopEvents();
    const int code = RunOnce();
    if (g_runFinished) SetEvent(g_runFinished);
    return code;
}

int RunOnce() {
    try {
        // The start parameters come from the raw command line; the first
        // word is the program's own name.
        std::vector<std::string> words = tillwire::SplitCommandLine(GetCommandLineA());
        if (!words.empty()) words.erase(words.begin());
        tillwire::SetNoticeSink(OnNotice);
        const tillwire::DriverOutcome outcome = tillwire::RunDriver(words, ShowMessageBox);
        return outcome.resultCode == tillwire::rcStopped ? kStoppedExitCode : 0;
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
