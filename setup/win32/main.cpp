// Setup's main block: initialise the application, create the main form fMain
// and run the message loop until the form has closed.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include "main_form.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);
    // The picture decoder and the shell's file dialog are COM services.
    CoInitialize(nullptr);

    int exitCode = 0;
    {
        tillwire::TfMain form(instance);
        tillwire::fMain = &form;
        if (form.Create(showCommand)) {
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                if (form.PreTranslateKey(msg)) continue;
                if (form.Handle() && IsDialogMessageA(form.Handle(), &msg)) continue;
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            exitCode = static_cast<int>(msg.wParam);
        } else {
            exitCode = 1;
        }
        tillwire::fMain = nullptr;
    }
    CoUninitialize();
    return exitCode;
}
