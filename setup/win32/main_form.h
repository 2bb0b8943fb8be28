#pragma once
// The Setup window: class TfMain, one instance fMain. It creates the controls
// at their places, mirrors DialogControls on screen, shows the message boxes
// and hands every event to the logic in setup_logic.
#include <windows.h>

#include <string>

#include "picture.h"
#include "setup_actions.h"
#include "setup_dialog.h"

namespace tillwire {

class TfMain : public DialogHost {
public:
    static constexpr const char* kClassName = "TfMain";
    static constexpr int kClientWidth = 546;
    static constexpr int kClientHeight = 307;

    explicit TfMain(HINSTANCE instance);
    ~TfMain() override;
    TfMain(const TfMain&) = delete;
    TfMain& operator=(const TfMain&) = delete;

    // Creates the window and its controls, runs FormShow, shows the window
    // centred on the screen with the focus on btSave.
    bool Create(int showCommand);
    HWND Handle() const { return handle_; }

    // Keys the dialog handles itself before the usual dialog navigation:
    // Esc presses btExit, Enter presses the focused button and nothing else.
    bool PreTranslateKey(const MSG& msg);

    // DialogHost: the "Confirm" and "Error" boxes.
    bool Confirm(const std::string& text) override;
    void ShowError(const std::string& text) override;

    // Panels.
    HWND pLogo = nullptr, pButtons = nullptr, pCashReg = nullptr, pSettings = nullptr;
    // Pictures.
    HWND ImLogo = nullptr, ImRegister = nullptr;
    // Main buttons.
    HWND btSave = nullptr, btTest = nullptr, btHelp = nullptr, btExit = nullptr;
    // Labels.
    HWND lPort = nullptr, lBaud = nullptr, lAnswer = nullptr, lDefault = nullptr, lLogicNo = nullptr,
         lDecimals = nullptr, lWin = nullptr;
    // Input controls, in tab order.
    HWND cbCOM = nullptr, cbBaud = nullptr, ckSameFile = nullptr, eAnswerFile = nullptr, btBrowseAnswer = nullptr,
         eDefaultFile = nullptr, btBrowseDefault = nullptr, seLogicNo = nullptr, seLogicNoArrows = nullptr,
         cbDecimals = nullptr, cbOS = nullptr;

    // Event handlers.
    void FormShow();
    void ckSameFileClick();
    void btBrowseAnswerClick();
    void btBrowseDefaultClick();
    void btSaveClick();
    void btTestClick();
    void btHelpClick();
    void btExitClick();
    bool FormCloseQuery();

private:
    static LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK SpinEditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    HWND CreatePanel(int x, int y, int width, int height);
    HWND CreateChild(HWND parent, const char* cls, const char* text, DWORD style, DWORD exStyle, int id, int x,
                     int y, int width, int height);
    void OnCommand(int id, int code);
    void OnSpinArrow(int delta);
    void NormaliseSpinText();
    void Browse(HWND edit);

    // The controls' states, moved between the screen and the logic.
    DialogControls ReadControls() const;
    void ApplyControls(const DialogControls& controls);

    // The standard report of an error nothing else handled: the error's text
    // in a box titled with the program's name.
    void ShowException(const std::string& text);
    template <typename Handler>
    void Guarded(Handler handler);

    HINSTANCE instance_;
    HWND handle_ = nullptr;
    HWND lastFocus_ = nullptr;
    HFONT font_ = nullptr;
    HBRUSH white_ = nullptr;
    Picture banner_, register_;
    HBITMAP glyphs_[4] = {};
    DialogControls shown_;  // the combo lists as last put on screen
    OpenDialogState openDialog_;
    std::string title_;
};

// The application's main form.
extern TfMain* fMain;

}  // namespace tillwire
