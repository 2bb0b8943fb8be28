// TillwireWatch.exe: the resident watcher on Windows. A windowed program
// without a window of its own to show: an icon in the notification area says
// what it is doing, a balloon says when printing stops and starts again, and
// its menu opens the status page and ends it. The watcher runs on a worker thread, since a batch blocks
// on the port; the window's thread owns the icon, and writes to the trace
// only while no worker runs (the trace has one writer at a time).
//
// Exit, logoff and shutdown stop it gracefully: the transaction in flight
// finishes, no further line is sent, and a batch cut short keeps its journal
// and its claimed file for the next start.
#include <windows.h>
// (shellapi.h needs windows.h before it)
#include <shellapi.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "batch_api.h"
#include "file_system.h"
#include "http_config.h"
#include "http_server.h"
#include "run_places.h"
#include "settings.h"
#include "stop_request.h"
#include "trace.h"
#include "watch_config.h"
#include "watcher.h"

namespace {

constexpr char kTitle[] = "Tillwire";
constexpr int kIconResource = 1;  // watch.rc
constexpr UINT kIconId = 1;
constexpr UINT kExitCommand = 1;
constexpr UINT kStatusPageCommand = 2;
// Posted to the window: the icon's mouse and keyboard events; a new state
// (lParam: a StateChange the window takes over); the worker's end (lParam: a
// std::string with the error that ended it, or null).
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kStateMessage = WM_APP + 2;
constexpr UINT kWorkerEnded = WM_APP + 3;
constexpr UINT_PTR kAddIconTimer = 1;
constexpr UINT kAddIconRetryMs = 2000;
// The system ends the process soon after the end of the session; the
// transaction in flight is shorter.
constexpr DWORD kSessionEndHoldMs = 15000;
constexpr int kStopByExit = 1;

constexpr int kExitBusy = 3;
constexpr int kExitCannotStart = 5;

struct StateChange {
    bool ready;
    std::string text;
};

// What the watcher tells the user reaches the window as a message: the icon
// belongs to the window's thread.
class WindowUi : public tillwire::watch::WatchUi {
public:
    void SetWindow(HWND window) { window_ = window; }

    void State(bool ready, tillwire::watch::Level, const std::string& text) override {
        auto* change = new StateChange{ready, text};
        if (!PostMessageA(window_, kStateMessage, 0, reinterpret_cast<LPARAM>(change))) delete change;
    }
    // Each file's fate is in Done, Answers, Failed (with a note why) and the
    // trace; a balloon for every file would bury the ones that matter.
    void Note(tillwire::watch::Level, const std::string& text) override { tillwire::TraceNote("watcher: " + text); }

private:
    HWND window_ = nullptr;
};

struct App {
    HINSTANCE instance = nullptr;
    HWND window = nullptr;
    HICON icon = nullptr;
    UINT taskbarCreated = 0;
    bool iconShown = false;
    bool iconVersion3 = false;  // the shell speaks NOTIFYICON_VERSION
    std::string folder;         // what the tip names
    bool ready = true;
    std::string tip;
    tillwire::watch::Watcher* watcher = nullptr;
    HANDLE worker = nullptr;
    bool exiting = false;         // ends once the worker has ended
    bool sessionQueried = false;  // the session may end: stopped, not ended
    std::string statusPage;       // http://127.0.0.1:PORT/ as served; empty while HTTP is off
};
App g_app;

// The address of the status page the HTTP service serves (the port it
// actually got), or empty when [Http] turns it off.
std::string StatusPageAddress() { return g_app.statusPage; }

// The page opens in the user's browser; the address is always our own
// loopback one, so nothing else is ever started from here.
void OpenStatusPage() {
    const std::string address = StatusPageAddress();
    if (address.empty()) return;
    ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Copies text into a fixed field of the icon's data; a text too long for it
// ends in "...".
template <size_t N>
void CopyText(char (&to)[N], const std::string& text) {
    if (text.size() < N) {
        std::memcpy(to, text.c_str(), text.size() + 1);
        return;
    }
    std::memcpy(to, text.data(), N - 4);
    std::memcpy(to + N - 4, "...", 4);
}

NOTIFYICONDATAA IconData(UINT flags) {
    NOTIFYICONDATAA data{};
    // The size XP's shell knows; later shells accept it as well.
    data.cbSize = NOTIFYICONDATAA_V2_SIZE;
    data.hWnd = g_app.window;
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
}

void AddIcon() {
    NOTIFYICONDATAA data = IconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = kIconMessage;
    data.hIcon = g_app.icon;
    CopyText(data.szTip, g_app.tip);
    g_app.iconShown = Shell_NotifyIconA(NIM_ADD, &data) != FALSE;
    if (!g_app.iconShown) {
        // Started at logon before the taskbar is ready: try again shortly
        // (and when the taskbar announces itself).
        SetTimer(g_app.window, kAddIconTimer, kAddIconRetryMs, nullptr);
        return;
    }
    KillTimer(g_app.window, kAddIconTimer);
    data.uVersion = NOTIFYICON_VERSION;
    g_app.iconVersion3 = Shell_NotifyIconA(NIM_SETVERSION, &data) != FALSE;
}

void RemoveIcon() {
    KillTimer(g_app.window, kAddIconTimer);
    if (!g_app.iconShown) return;
    NOTIFYICONDATAA data = IconData(0);
    Shell_NotifyIconA(NIM_DELETE, &data);
    g_app.iconShown = false;
}

void SetTip(const std::string& tip) {
    g_app.tip = tip;
    if (!g_app.iconShown) return;
    NOTIFYICONDATAA data = IconData(NIF_TIP);
    CopyText(data.szTip, tip);
    Shell_NotifyIconA(NIM_MODIFY, &data);
}

std::string WatchingTip() { return std::string(kTitle) + ": watching " + g_app.folder; }

// The tip always says the state; a balloon says when printing stops and when
// it starts again.
void ShowState(const StateChange& change) {
    const bool turned = change.ready != g_app.ready;
    g_app.ready = change.ready;
    if (g_app.exiting) return;  // the tip says it is stopping
    g_app.tip = change.ready ? WatchingTip() : std::string(kTitle) + ": " + change.text;
    if (!g_app.iconShown) return;
    NOTIFYICONDATAA data = IconData(NIF_TIP | (turned ? NIF_INFO : 0));
    CopyText(data.szTip, g_app.tip);
    if (turned) {
        CopyText(data.szInfoTitle, change.ready ? "Tillwire prints again" : "Tillwire cannot print");
        CopyText(data.szInfo, change.ready ? "Watching " + g_app.folder : change.text);
        data.uTimeout = 10000;
        data.dwInfoFlags = change.ready ? NIIF_INFO : NIIF_WARNING;
    }
    Shell_NotifyIconA(NIM_MODIFY, &data);
}

DWORD WINAPI RunWatcher(LPVOID) {
    std::string* failure = nullptr;
    try {
        g_app.watcher->Run();
    } catch (const std::exception& error) {
        failure = new std::string(error.what());
    } catch (...) {
        failure = new std::string("Unknown error");
    }
    if (!PostMessageA(g_app.window, kWorkerEnded, 0, reinterpret_cast<LPARAM>(failure))) delete failure;
    return 0;
}

bool StartWorker() {
    g_app.worker = CreateThread(nullptr, 0, RunWatcher, nullptr, 0, nullptr);
    return g_app.worker != nullptr;
}

void EndProgram() {
    RemoveIcon();
    if (g_app.window) DestroyWindow(g_app.window);
}

// Exit from the menu, or the window closed: the worker finishes the
// transaction in flight, then the program ends.
void BeginExit() {
    if (g_app.exiting) return;
    g_app.exiting = true;
    tillwire::RequestStop(kStopByExit);
    if (!g_app.worker) {
        EndProgram();
        return;
    }
    SetTip(std::string(kTitle) + ": stopping after the line in flight");
}

void OnWorkerEnded(std::unique_ptr<std::string> failure) {
    CloseHandle(g_app.worker);
    g_app.worker = nullptr;
    if (failure) {
        g_app.exiting = true;
        RemoveIcon();
        tillwire::TraceNote("watcher: stopped by an error: " + *failure);
        MessageBoxA(nullptr, failure->c_str(), "Application Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
        EndProgram();
    } else if (g_app.exiting) {
        EndProgram();
    } else if (!g_app.sessionQueried) {
        // The session was to end and did not: watch on.
        tillwire::ClearStopRequest();
        if (!StartWorker()) EndProgram();
    }
}

void ShowMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    // Greyed while HTTP is off: there is no page to open.
    AppendMenuA(menu, MF_STRING | (StatusPageAddress().empty() ? MF_GRAYED : 0), kStatusPageCommand,
                "Open status page");
    AppendMenuA(menu, MF_STRING, kExitCommand, "Exit");
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu stays open when the user clicks
    // elsewhere; the posted message lets it close properly the next time.
    SetForegroundWindow(g_app.window);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, g_app.window, nullptr);
    PostMessageA(g_app.window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void OnIconEvent(LPARAM event) {
    // A shell that speaks version 3 sends WM_CONTEXTMENU, NIN_SELECT and
    // NIN_KEYSELECT as well as the button events: one menu per click.
    const UINT what = static_cast<UINT>(event);
    if (g_app.iconVersion3 ? (what == WM_CONTEXTMENU || what == NIN_SELECT || what == NIN_KEYSELECT)
                           : (what == WM_RBUTTONUP || what == WM_LBUTTONUP)) {
        ShowMenu();
    }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == g_app.taskbarCreated && g_app.taskbarCreated != 0) {
        // Explorer started again: its new taskbar knows no icons.
        g_app.iconShown = false;
        if (!g_app.exiting || g_app.worker) AddIcon();
        return 0;
    }
    switch (message) {
        case kIconMessage:
            OnIconEvent(lParam);
            return 0;
        case kStateMessage: {
            std::unique_ptr<StateChange> change(reinterpret_cast<StateChange*>(lParam));
            ShowState(*change);
            return 0;
        }
        case kWorkerEnded:
            OnWorkerEnded(std::unique_ptr<std::string>(reinterpret_cast<std::string*>(lParam)));
            return 0;
        case WM_TIMER:
            if (wParam == kAddIconTimer && !g_app.iconShown) AddIcon();
            return 0;
        case WM_COMMAND:
            if (LOWORD(wParam) == kExitCommand) BeginExit();
            if (LOWORD(wParam) == kStatusPageCommand) OpenStatusPage();
            return 0;
        case WM_CLOSE:
            BeginExit();
            return 0;
        case WM_QUERYENDSESSION:
            // Stop sending lines now, so that the line in flight is done by
            // the time the session ends; the session may still go on.
            g_app.sessionQueried = true;
            tillwire::RequestStop(WM_QUERYENDSESSION);
            return TRUE;
        case WM_ENDSESSION:
            g_app.sessionQueried = false;
            if (wParam) {
                g_app.exiting = true;
                tillwire::RequestStop(WM_ENDSESSION);
                // The process ends when this returns: hold it until the
                // worker has finished the transaction in flight.
                if (!g_app.worker || WaitForSingleObject(g_app.worker, kSessionEndHoldMs) == WAIT_OBJECT_0) {
                    tillwire::TraceNote("watcher: stopped at the end of the session");
                }
                RemoveIcon();
                if (!g_app.worker) EndProgram();  // else its end, queued, does it
            } else if (!g_app.exiting) {
                // The session goes on. A worker that has not noticed the
                // stop carries on; one that has ended starts again.
                tillwire::ClearStopRequest();
                if (!g_app.worker && !StartWorker()) EndProgram();
            }
            return 0;
        case WM_DESTROY:
            g_app.window = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

HWND CreateHiddenWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = g_app.instance;
    windowClass.lpszClassName = "TillwireWatch";
    if (!RegisterClassA(&windowClass)) return nullptr;
    // A top-level window, never shown: the end of the session and the
    // taskbar's restart reach only top-level windows.
    return CreateWindowExA(WS_EX_TOOLWINDOW, windowClass.lpszClassName, "Tillwire watcher", WS_OVERLAPPED, 0, 0, 0, 0,
                           nullptr, nullptr, g_app.instance, nullptr);
}

HICON LoadTrayIcon() {
    // The small size the notification area shows; the system's own icon
    // when ours cannot be loaded. Freed with the process.
    auto* icon = static_cast<HICON>(LoadImageA(g_app.instance, MAKEINTRESOURCEA(kIconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    return icon ? icon : LoadIconA(nullptr, IDI_APPLICATION);
}

std::string WithoutSeparator(const std::string& folder) {
    return folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') ? folder.substr(0, folder.size() - 1)
                                                                                : folder;
}

int WatchMain() {
    const tillwire::RunPlaces places = tillwire::PlacesBesideTheExecutable();
    tillwire::LoadSettings(places.configuration);
    tillwire::TraceStart(tillwire::Settings.TraceFile);
    tillwire::Bytes text;
    if (!tillwire::ReadWholeFile(places.configuration, text)) text.clear();
    tillwire::watch::WatchConfig config = tillwire::watch::ReadWatchConfig(text, places.configFolder, '\\');
    config.source = places.configuration;
    g_app.folder = WithoutSeparator(config.folder);
    std::string why;
    tillwire::http::HttpConfig http;
    http.source = places.configuration;
    if (!tillwire::http::ReadHttpConfig(text, http, why)) {
        tillwire::TraceNote("watcher: " + why);
        MessageBoxA(nullptr, why.c_str(), kTitle, MB_OK | MB_ICONERROR);
        tillwire::TraceStop();
        return kExitCannotStart;
    }

    WindowUi ui;
    tillwire::watch::Watcher watcher(config, places.journalFolder, ui);
    bool busy = false;
    if (!watcher.Start(why, busy)) {
        tillwire::TraceNote("watcher: " + why);
        MessageBoxA(nullptr, why.c_str(), kTitle,
                    static_cast<UINT>(MB_OK | (busy ? MB_ICONINFORMATION : MB_ICONERROR)));
        tillwire::TraceStop();
        return busy ? kExitBusy : kExitCannotStart;
    }
    // The HTTP service answers from its own threads through the watcher's
    // desk; it ends (the variable's end) before the watcher does.
    std::unique_ptr<tillwire::http::HttpServer> server;
    if (http.on) {
        server = tillwire::http::ServeBatches(http, *watcher.Desk(), why);
        if (!server && http.listenGiven) {
            why = "Cannot serve HTTP: " + why + "; set Listen= in [Http] of " + places.configuration +
                  " (empty turns HTTP off)";
            tillwire::TraceNote("watcher: " + why);
            MessageBoxA(nullptr, why.c_str(), kTitle, MB_OK | MB_ICONERROR);
            tillwire::TraceStop();
            return kExitCannotStart;
        }
    }
    if (server) {
        const std::string& host = http.listenHost;
        g_app.statusPage = "http://" + (host == "0.0.0.0" || host == "::" ? std::string("127.0.0.1") : host) + ":" +
                           std::to_string(server->Port()) + "/";
        if (host.find(':') != std::string::npos && host != "::") {
            g_app.statusPage = "http://[" + host + "]:" + std::to_string(server->Port()) + "/";
        }
        tillwire::TraceNote("watcher: serving " + g_app.statusPage);
    } else if (http.on) {
        // The built-in address is taken (another watcher on this computer
        // has it): the folder is watched all the same, the menu's page greyed.
        tillwire::TraceNote("watcher: not serving HTTP: " + why + "; to serve it, set another Listen= in [Http] of " +
                            places.configuration);
    }
    g_app.window = CreateHiddenWindow();
    if (!g_app.window) {
        MessageBoxA(nullptr, "Cannot create the watcher's window", kTitle, MB_OK | MB_ICONERROR);
        return kExitCannotStart;
    }
    ui.SetWindow(g_app.window);
    g_app.watcher = &watcher;
    g_app.icon = LoadTrayIcon();
    g_app.taskbarCreated = RegisterWindowMessageA("TaskbarCreated");
    g_app.tip = WatchingTip();
    AddIcon();
    tillwire::TraceNote("watcher: watching " + config.folder + " (configuration " + places.configuration + ")");
    if (!StartWorker()) {
        RemoveIcon();
        MessageBoxA(nullptr, "Cannot start the watcher's thread", kTitle, MB_OK | MB_ICONERROR);
        return kExitCannotStart;
    }

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // The loop ends only once the worker has ended.
    server.reset();
    tillwire::TraceNote("watcher: stopped");
    tillwire::TraceStop();
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    g_app.instance = instance;
    try {
        return WatchMain();
    } catch (const std::exception& error) {
        MessageBoxA(nullptr, error.what(), "Application Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
    } catch (...) {
        MessageBoxA(nullptr, "Unknown error", "Application Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
    }
    return 1;
}
