/*
 * Builds the Setup window and joins its controls to the dialog logic. Create registers the window
 * classes, makes the controls and fills them through FormShow before the first paint. From then on
 * the panels pass control messages up to the form, FormProc finds the object behind the window,
 * HandleMessage sorts the messages and OnCommand runs the matching handler under Guarded, which
 * turns standard exceptions into a message box. Control states travel as a DialogControls value:
 * ReadControls takes it from the screen and ApplyControls puts it there. The logic itself sits in
 * free functions that often share a handler's name, hence the tillwire:: prefix on those calls.
 */
#include "main_form.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <exception>
#include <vector>

#include "bit_button.h"
#include "resource.h"
#include "settings.h"
#include "spin_edit.h"

namespace tillwire {

// WinMain points this at its local form before calling Create and sets it back to null before that
// form is destroyed.
TfMain* fMain = nullptr;

namespace {

constexpr const char* kPanelClass = "TPanel";
constexpr const char* kCaption = "Tillwire 2.9.6 Setup by Kestrava Software Development";

// Control identifiers. IDOK and IDCANCEL (1, 2) stay unused: the dialog
// navigation would send them for Enter and Esc, which the form handles itself.
enum ControlId {
    // The four main buttons need consecutive numbers in the order of glyphIds in CreateControls,
    // because WM_DRAWITEM turns the distance from ID_btSave into the glyph index.
    ID_btSave = 100,
    ID_btTest,
    ID_btHelp,
    ID_btExit,
    ID_cbCOM = 200,
    ID_cbBaud,
    ID_ckSameFile,
    ID_eAnswerFile,
    ID_btBrowseAnswer,
    ID_eDefaultFile,
    ID_btBrowseDefault,
    ID_seLogicNo,
    ID_seLogicNoArrows,
    ID_cbDecimals,
    ID_cbOS,
    ID_lPort = 300,
    ID_lBaud,
    ID_lAnswer,
    ID_lDefault,
    ID_lLogicNo,
    ID_lDecimals,
    ID_lWin,
    ID_ImLogo = 400,
    ID_ImRegister,
};

constexpr int kComboListHeight = 13;
constexpr int kComboDropHeight = 160;  // room for the open list below the box

std::string WindowText(HWND hwnd) {
    const int length = GetWindowTextLengthA(hwnd);
    // The extra character takes the terminator that GetWindowTextA writes; the resize below
    // removes it again. An empty field thus still gets a buffer of one.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    GetWindowTextA(hwnd, &text[0], length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

// The program's name, as the standard error report shows it: the file name
// of the executable without its extension.
std::string ProgramTitle() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    // The folder part goes first, so that a dot in a folder name cannot be taken for the start of
    // the extension. C:\Till.2\setup.exe becomes setup.exe and then setup.
    const size_t slash = name.find_last_of("\\/:");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

char DecimalSeparator() {
    char buffer[4] = {};
    // Only the first character of the locale's separator is used; a failed call or an empty result
    // falls back to the point.
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, sizeof buffer) > 0 && buffer[0]) return buffer[0];
    return '.';
}

// The combos are created without CBS_SORT, so a position in the list equals the position in
// state.items and the selected index means the same on both sides. A selected value of -1 leaves
// the combo without a selection, which SelectedIndex reports as -1 again.
void FillCombo(HWND combo, const ComboState& state) {
    SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : state.items)
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(state.selected), 0);
}

int SelectedIndex(HWND combo) {
    const LRESULT index = SendMessageA(combo, CB_GETCURSEL, 0, 0);
    return index == CB_ERR ? -1 : static_cast<int>(index);
}

// The combo box a focused window belongs to (an editable combo's edit is a
// child of the combo), or null.
HWND ComboOf(HWND focus) {
    char cls[32] = {};
    // The walk starts at the focused window itself: a list-only combo holds the focus and is found
    // at once, an editable one is found one step up from its edit. It ends at the form, and a null
    // focus gives null.
    for (HWND w = focus; w; w = GetParent(w)) {
        GetClassNameA(w, cls, sizeof cls);
        if (lstrcmpiA(cls, "ComboBox") == 0) return w;
        if (lstrcmpiA(cls, TfMain::kClassName) == 0) break;
    }
    return nullptr;
}

}  // namespace

TfMain::TfMain(HINSTANCE instance) : instance_(instance), title_(ProgramTitle()) {}

TfMain::~TfMain() {
    // The window goes first, because its controls still use the font and the image controls were
    // given pointers to the pictures. After a normal close handle_ is already null, since
    // WM_NCDESTROY cleared it, and nothing is destroyed twice.
    if (handle_) DestroyWindow(handle_);
    FreePicture(banner_);
    FreePicture(register_);
    for (HBITMAP glyph : glyphs_)
        if (glyph) DeleteObject(glyph);
    if (font_) DeleteObject(font_);
    if (white_) DeleteObject(white_);
}

bool TfMain::Create(int showCommand) {
    // Made before the classes are registered, as both use it for their background; HandleMessage
    // also returns it for labels and the check box.
    white_ = CreateSolidBrush(RGB(255, 255, 255));

    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FormProc;
    wc.hInstance = instance_;
    wc.hIcon = LoadIconA(instance_, MAKEINTRESOURCEA(IDI_TILLWIRE));
    wc.hIconSm = static_cast<HICON>(LoadImageA(instance_, MAKEINTRESOURCEA(IDI_TILLWIRE), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = white_;
    wc.lpszClassName = kClassName;
    if (!RegisterClassExA(&wc)) return false;

    WNDCLASSA panel{};
    panel.lpfnWndProc = PanelProc;
    panel.hInstance = instance_;
    panel.hCursor = LoadCursor(nullptr, IDC_ARROW);
    panel.hbrBackground = white_;
    panel.lpszClassName = kPanelClass;
    if (!RegisterClassA(&panel)) return false;

    // A fixed dialog frame with only the system menu and its close box.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    RECT frame{0, 0, kClientWidth, kClientHeight};
    // Grows the client size to the outer size; left and top may turn negative, so the size is
    // taken as a difference. The client area must stay exactly 546 x 307 for the panels to fill
    // it: 153 + 393 = 546 across and 65 + 201 + 41 = 307 down.
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // The last argument hands this object to FormProc, which runs during the call and sets handle_
    // by itself. Messages can therefore reach HandleMessage while the control handles are still
    // null.
    handle_ = CreateWindowExA(exStyle, kClassName, kCaption, style, x, y, width, height, nullptr, nullptr, instance_,
                              this);
    if (!handle_) return false;

    // The frame has no size box: take the resize entries off the system menu.
    HMENU system = GetSystemMenu(handle_, FALSE);
    DeleteMenu(system, SC_SIZE, MF_BYCOMMAND);
    DeleteMenu(system, SC_MINIMIZE, MF_BYCOMMAND);
    DeleteMenu(system, SC_MAXIMIZE, MF_BYCOMMAND);
    DeleteMenu(system, SC_RESTORE, MF_BYCOMMAND);

    CreateControls();
    // A standard exception while loading is reported in a box, and the window still opens with
    // what ApplyControls could show.
    Guarded([this] { FormShow(); });  // before the window is first painted
    ShowWindow(handle_, showCommand);
    UpdateWindow(handle_);
    SetFocus(btSave);
    return true;
}

HWND TfMain::CreatePanel(int x, int y, int width, int height) {
    // WS_EX_CONTROLPARENT lets the dialog navigation step into the panel; without it Tab would not
    // reach the controls inside.
    return CreateWindowExA(WS_EX_CONTROLPARENT, kPanelClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, x, y,
                           width, height, handle_, nullptr, instance_, nullptr);
}

HWND TfMain::CreateChild(HWND parent, const char* cls, const char* text, DWORD style, DWORD exStyle, int id, int x,
                         int y, int width, int height) {
    HWND child = CreateWindowExA(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    // The font must exist by now, so CreateControls makes it before the first control.
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return child;
}

void TfMain::CreateControls() {
    // "MS Sans Serif", 8 points at 96 dots per inch.
    font_ = CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    banner_ = LoadJpegResource(instance_, IDR_BANNER);
    register_ = LoadJpegResource(instance_, IDR_REGISTER);
    const int glyphIds[4] = {IDB_GLYPH_SAVE, IDB_GLYPH_PRINTER, IDB_GLYPH_HELP, IDB_GLYPH_EXIT};
    // A bitmap that fails to load leaves a null entry, and DrawBitButton then centres the caption
    // alone.
    for (int i = 0; i < 4; ++i) glyphs_[i] = LoadBitmapA(instance_, MAKEINTRESOURCEA(glyphIds[i]));

    // Panels, in tab order; each holds its own controls.
    pLogo = CreatePanel(0, 0, 546, 65);
    // Made before pSettings, so Tab passes the main buttons ahead of the settings although they
    // stand at the bottom.
    pButtons = CreatePanel(0, 266, 546, 41);
    pCashReg = CreatePanel(0, 65, 153, 201);
    pSettings = CreatePanel(153, 65, 393, 201);

    ImLogo = CreateImageControl(pLogo, 0, 0, 546, 65, &banner_, PictureFit::Stretch);
    ImRegister = CreateImageControl(pCashReg, 1, 32, 151, 144, &register_, PictureFit::Proportional);

    btSave = CreateBitButton(pButtons, ID_btSave, "Save", 24, 8, 75, 25);
    btTest = CreateBitButton(pButtons, ID_btTest, "Test", 144, 8, 75, 25);
    btHelp = CreateBitButton(pButtons, ID_btHelp, "Help", 264, 8, 75, 25);
    btExit = CreateBitButton(pButtons, ID_btExit, "Exit", 448, 8, 75, 25);
    // CreateBitButton sets no font, unlike CreateChild, and DrawBitButton asks the button for one
    // when painting.
    for (HWND button : {btSave, btTest, btHelp, btExit})
        SendMessageA(button, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);

    HWND p = pSettings;
    // Labels size themselves to their text, never narrower than designed,
    // so a substituted font with wider letters cannot cut a caption off.
    const auto label = [&](const char* text, int id, int x, int y, int width) {
        HWND l = CreateChild(p, "STATIC", text, SS_LEFTNOWORDWRAP, 0, id, x, y, width, 13);
        // A fresh device context has the system font selected, so font_ must be selected before
        // measuring. With a designed width of 22, a text of 19 pixels keeps it (19 + 3 = 22),
        // while one of 25 pixels widens the label to 28.
        HDC dc = GetDC(l);
        HGDIOBJ old = SelectObject(dc, font_);
        SIZE extent{};
        GetTextExtentPoint32A(dc, text, lstrlenA(text), &extent);
        SelectObject(dc, old);
        ReleaseDC(l, dc);
        // A few pixels of slack: static text is clipped a little short of its
        // measured extent under some font substitutes.
        if (extent.cx + 3 > width) SetWindowPos(l, nullptr, 0, 0, extent.cx + 3, 13, SWP_NOMOVE | SWP_NOZORDER);
        return l;
    };
    lPort = label("Port:", ID_lPort, 16, 16, 22);
    lBaud = label("Baud rate:", ID_lBaud, 232, 16, 49);
    lAnswer = label("Answer file:", ID_lAnswer, 16, 64, 54);
    lDefault = label("Default print file:", ID_lDefault, 16, 88, 76);
    lLogicNo = label("Logic number:", ID_lLogicNo, 16, 112, 67);
    lDecimals = label("Decimals:", ID_lDecimals, 13, 136, 46);
    lWin = label("Windows version:", ID_lWin, 181, 136, 84);

    const DWORD tab = WS_TABSTOP;
    const DWORD list = tab | WS_VSCROLL | CBS_DROPDOWNLIST;
    const DWORD editable = tab | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL;
    cbCOM = CreateChild(p, "COMBOBOX", "", list, 0, ID_cbCOM, 48, 16, 57, kComboDropHeight);
    cbBaud = CreateChild(p, "COMBOBOX", "", list, 0, ID_cbBaud, 296, 16, 78, kComboDropHeight);
    ckSameFile = CreateChild(p, "BUTTON", "Answer in the same file (the result is the output of the cash register)",
                             tab | BS_AUTOCHECKBOX, 0, ID_ckSameFile, 16, 40, 353, 17);
    eAnswerFile = CreateChild(p, "EDIT", "", tab | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, ID_eAnswerFile, 104, 64, 249, 21);
    btBrowseAnswer = CreateChild(p, "BUTTON", "...", tab | BS_PUSHBUTTON, 0, ID_btBrowseAnswer, 351, 64, 21, 20);
    eDefaultFile =
        CreateChild(p, "EDIT", "", tab | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, ID_eDefaultFile, 104, 88, 249, 21);
    btBrowseDefault = CreateChild(p, "BUTTON", "...", tab | BS_PUSHBUTTON, 0, ID_btBrowseDefault, 351, 88, 21, 20);
    seLogicNo = CreateChild(p, "EDIT", "1", tab | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, ID_seLogicNo, 104, 112, 49, 22);
    // The arrows sit inside the edit's right end, as one 49-pixel control.
    seLogicNoArrows = CreateWindowExA(0, UPDOWN_CLASSA, "",
                                      WS_CHILD | WS_VISIBLE | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0,
                                      0, 0, p, reinterpret_cast<HMENU>(ID_seLogicNoArrows), instance_, nullptr);
    // Setting the buddy also places and sizes the arrows, which is why they are created with size
    // 0. UDS_SETBUDDYINT is left out, so the arrows never write the text themselves; they only
    // announce a step through UDN_DELTAPOS.
    SendMessageA(seLogicNoArrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(seLogicNo), 0);
    // With the minimum below the maximum the up arrow reports a positive iDelta, and the WM_NOTIFY
    // handling relies on that sign.
    SendMessageA(seLogicNoArrows, UDM_SETRANGE32, kLogicNoMin, kLogicNoMax);
    // Subclassed the classic way, keeping the edit's own procedure in its
    // user data: SetWindowSubclass needs comctl32 version 6 on XP (5.82
    // exports it by number only), and the version-6 manifest would also
    // change how every control looks.
    SetWindowLongPtrA(seLogicNo, GWLP_USERDATA, GetWindowLongPtrA(seLogicNo, GWLP_WNDPROC));
    // Must follow the line that saves the old procedure. SpinEditProc reads it from the user data
    // at its first message, and in the reverse order it would find itself there and call itself
    // without end.
    SetWindowLongPtrA(seLogicNo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SpinEditProc));
    cbDecimals = CreateChild(p, "COMBOBOX", "", editable, 0, ID_cbDecimals, 104, 136, 49, kComboDropHeight);
    cbOS = CreateChild(p, "COMBOBOX", "", editable, 0, ID_cbOS, 272, 136, 102, kComboDropHeight);
    // Item 0 stands for the rows of the list; the height of the closed box is left alone.
    for (HWND combo : {cbCOM, cbBaud, cbDecimals, cbOS})
        SendMessageA(combo, CB_SETITEMHEIGHT, 0, kComboListHeight);

    // Gives shown_ and the screen a defined start, which ReadControls builds on.
    ApplyControls(DesignedControls());
}

// ---------------------------------------------------------------------------
// Moving states between the screen and the logic

DialogControls TfMain::ReadControls() const {
    // Starts from the states last applied, because only the selections are read back from the
    // combos and their lists come from shown_.
    DialogControls c = shown_;
    c.cbCOM.selected = SelectedIndex(cbCOM);
    c.cbBaud.selected = SelectedIndex(cbBaud);
    c.ckSameFile = SendMessageA(ckSameFile, BM_GETCHECK, 0, 0) == BST_CHECKED;
    c.eAnswerFile = WindowText(eAnswerFile);
    c.eDefaultFile = WindowText(eDefaultFile);
    // The edit stands for all three answer controls, which are enabled and disabled together.
    c.answerControlsEnabled = IsWindowEnabled(eAnswerFile) != FALSE;
    // Converted here as well as on leaving the field, so a number still being typed is in range
    // too: 150 is read as 99.
    c.seLogicNo = SpinEditValue(WindowText(seLogicNo));
    c.cbDecimals.selected = SelectedIndex(cbDecimals);
    c.cbOS.selected = SelectedIndex(cbOS);
    return c;
}

void TfMain::ApplyControls(const DialogControls& c) {
    // Kept for ReadControls, which copies the lists from here. Code that refills a combo without
    // going through this method would leave the two out of step.
    shown_ = c;
    FillCombo(cbCOM, c.cbCOM);
    FillCombo(cbBaud, c.cbBaud);
    SendMessageA(ckSameFile, BM_SETCHECK, c.ckSameFile ? BST_CHECKED : BST_UNCHECKED, 0);
    SetWindowTextA(eAnswerFile, c.eAnswerFile.c_str());
    SetWindowTextA(eDefaultFile, c.eDefaultFile.c_str());
    for (HWND w : {lAnswer, eAnswerFile, btBrowseAnswer}) EnableWindow(w, c.answerControlsEnabled);
    SetWindowTextA(seLogicNo, std::to_string(c.seLogicNo).c_str());
    FillCombo(cbDecimals, c.cbDecimals);
    FillCombo(cbOS, c.cbOS);
}

// ---------------------------------------------------------------------------
// Event handlers

void TfMain::FormShow() {
    // Declared outside the try block so that the handler can still show what was filled in before
    // the error. The exception then goes on to Guarded in Create, which reports it.
    DialogControls c = DesignedControls();
    try {
        tillwire::FormShow(ConfigurationPath(), c);
    } catch (...) {
        ApplyControls(c);  // what was filled before the error stays on screen
        throw;
    }
    ApplyControls(c);
}

void TfMain::ckSameFileClick() {
    // The automatic check box has already changed its mark when the click arrives, so ReadControls
    // sees the new state.
    DialogControls c = ReadControls();
    tillwire::ckSameFileClick(c, Settings);
    // Only the enabled states go back to the screen. The combos are not refilled and the typed
    // texts stay untouched.
    for (HWND w : {lAnswer, eAnswerFile, btBrowseAnswer}) EnableWindow(w, c.answerControlsEnabled);
}

void TfMain::Browse(HWND edit) {
    std::string text = WindowText(edit);
    // openDialog_ is a member shared by both browse buttons, so what is kept in it carries over
    // from one call to the next.
    PrepareBrowse(text, openDialog_);

    std::vector<char> file(32768, '\0');
    // The buffer is both the proposed name and the place for the answer. One byte less than its
    // size is copied, so a terminator always remains and a longer name is cut.
    openDialog_.fileName.copy(file.data(), file.size() - 1);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = handle_;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = openDialog_.initialDir.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_ENABLESIZING | OFN_EXPLORER;
    const bool confirmed = GetOpenFileNameA(&ofn) != FALSE;

    // Called after a cancel too, with an empty name; the edit is rewritten only after a confirmed
    // choice.
    FinishBrowse(confirmed, confirmed ? std::string(file.data()) : std::string(), openDialog_, text);
    if (confirmed) SetWindowTextA(edit, text.c_str());
}

void TfMain::btBrowseAnswerClick() { Browse(eAnswerFile); }

void TfMain::btBrowseDefaultClick() { Browse(eDefaultFile); }

void TfMain::btSaveClick() {
    // Passing the form as DialogHost lets the logic ask and report through Confirm and ShowError
    // without knowing about windows.
    tillwire::btSaveClick(*this, ReadControls(), ConfigurationPath());
}

void TfMain::btTestClick() {
    // The driver runs in our current directory and is found by the system's
    // program search; the window stays blocked until it has ended.
    std::string commandLine = kTestCommandLine;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Without this flag the wShowWindow value below would be ignored.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = kTestShowWindow;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                        &startup, &process))
        return;  // no driver to run: the test reports nothing
    WaitForSingleObject(process.hProcess, INFINITE);
    // Both handles belong to the caller and would stay open until Setup ends, once for each test.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void TfMain::btHelpClick() {
    ShellExecuteA(handle_, "open", kManual, "", "", SW_SHOWNORMAL);
}

void TfMain::btExitClick() {
    // Posted rather than sent, so the current handler returns before the close begins. The message
    // takes the same way as the close box and goes through FormCloseQuery.
    PostMessageA(handle_, WM_CLOSE, 0, 0);
}

bool TfMain::FormCloseQuery() {
    return tillwire::FormCloseQuery(*this);
}

// ---------------------------------------------------------------------------
// Message boxes

bool TfMain::Confirm(const std::string& text) {
    return MessageBoxA(handle_, text.c_str(), "Confirm", MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void TfMain::ShowError(const std::string& text) {
    MessageBoxA(handle_, text.c_str(), "Error", MB_OK | MB_ICONERROR);
}

void TfMain::ShowException(const std::string& text) {
    MessageBoxA(handle_, text.c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
}

template <typename Handler>
void TfMain::Guarded(Handler handler) {
    // Runs the handler and stops standard exceptions before they can travel out through the window
    // procedure. Exceptions of other types pass through. A handler that fails is simply left at
    // that point; what it had already changed stays.
    try {
        handler();
    } catch (const std::exception& e) {
        ShowException(e.what());
    }
}

// ---------------------------------------------------------------------------
// Keys and messages

bool TfMain::PreTranslateKey(const MSG& msg) {
    // WinMain calls this before IsDialogMessageA. True means the key is used up and neither the
    // navigation nor the control sees it; false lets it take the usual way.
    if (msg.message != WM_KEYDOWN || (msg.wParam != VK_ESCAPE && msg.wParam != VK_RETURN)) return false;
    if (!IsChild(handle_, msg.hwnd) && msg.hwnd != handle_) return false;
    // An open drop-down list takes Esc and Enter for itself.
    HWND combo = ComboOf(GetFocus());
    if (combo && SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0)) return false;

    if (msg.wParam == VK_ESCAPE) {
        Guarded([this] { btExitClick(); });
        return true;
    }
    // No default button: Enter presses the focused button, if any.
    HWND focus = GetFocus();
    for (HWND button : {btSave, btTest, btHelp, btExit, btBrowseAnswer, btBrowseDefault}) {
        if (focus == button) {
            // BM_CLICK makes the button send its normal BN_CLICKED, so Enter runs the same path
            // through the panel and OnCommand as the mouse.
            SendMessageA(button, BM_CLICK, 0, 0);
            break;
        }
    }
    // Enter is used up even when no listed button has the focus: in an edit or on the check box it
    // does nothing.
    return true;
}

void TfMain::OnCommand(int id, int code) {
    // Other notifications share this message, such as changes in edits and combos. They end here,
    // except that leaving the logic number field brings its text into order.
    if (code != BN_CLICKED) {
        if (id == ID_seLogicNo && code == EN_KILLFOCUS) NormaliseSpinText();
        return;
    }
    switch (id) {
    case ID_btSave: Guarded([this] { btSaveClick(); }); break;
    case ID_btTest: Guarded([this] { btTestClick(); }); break;
    case ID_btHelp: Guarded([this] { btHelpClick(); }); break;
    case ID_btExit: Guarded([this] { btExitClick(); }); break;
    case ID_ckSameFile: Guarded([this] { ckSameFileClick(); }); break;
    case ID_btBrowseAnswer: Guarded([this] { btBrowseAnswerClick(); }); break;
    case ID_btBrowseDefault: Guarded([this] { btBrowseDefaultClick(); }); break;
    default: break;
    }
}

void TfMain::NormaliseSpinText() {
    const std::string text = WindowText(seLogicNo);
    const std::string value = std::to_string(SpinEditValue(text));
    // Written only when it differs: 42 stays as it is, 150 is replaced by 99.
    if (text != value) SetWindowTextA(seLogicNo, value.c_str());
}

void TfMain::OnSpinArrow(int delta) {
    // The step counts from the text now in the field, even if it was just typed: 41 and the up
    // arrow give 42. At 99 the up arrow changes nothing.
    SetWindowTextA(seLogicNo, std::to_string(SpinEditStep(WindowText(seLogicNo), delta)).c_str());
    SendMessageA(seLogicNo, EM_SETSEL, 0, -1);
}

LRESULT CALLBACK TfMain::SpinEditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Looked up once, at the first message the field receives, and kept for the rest of the run.
    static const char separator = DecimalSeparator();
    // Returning 0 without calling the edit's own procedure drops the character. Pasted text does
    // not come through here character by character, so the field can hold other text until
    // SpinEditValue converts it.
    if (msg == WM_CHAR && !SpinEditAcceptsChar(static_cast<char>(wParam), separator)) {
        MessageBeep(0);
        return 0;
    }
    const auto editProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    return CallWindowProcA(editProc, hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK TfMain::PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Controls notify their direct parent, which is the panel. The messages are sent on, not
    // posted, because the sender needs the form's result, such as the brush or the 1 for
    // UDN_DELTAPOS, and the structures in lParam are valid only during the call.
    switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // The form handles its controls' events, wherever they sit.
        return SendMessageA(GetAncestor(hwnd, GA_ROOT), msg, wParam, lParam);
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK TfMain::FormProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The creation parameter is the form given in Create. handle_ has to be set here because
    // HandleMessage passes it to DefWindowProcA, starting with this very message. The few messages
    // that come earlier find no form and get the default handling.
    if (msg == WM_NCCREATE) {
        auto* form = static_cast<TfMain*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        form->handle_ = hwnd;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TfMain*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!form) return DefWindowProcA(hwnd, msg, wParam, lParam);
    return form->HandleMessage(msg, wParam, lParam);
}

LRESULT TfMain::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->idFrom == ID_seLogicNoArrows && header->code == UDN_DELTAPOS) {
            const auto* change = reinterpret_cast<NMUPDOWN*>(lParam);
            // Only the sign of iDelta counts. A held arrow speeds up by reporting larger deltas,
            // but each notification still moves the number by one.
            OnSpinArrow(change->iDelta > 0 ? 1 : -1);
            return 1;  // the text is set here; the arrows keep no value of their own
        }
        return 0;
    }
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        // ID_btHelp, 102, gives index 2 and so the help glyph. Items outside 0..3 are not drawn
        // here.
        const int index = static_cast<int>(item->CtlID) - ID_btSave;
        if (index >= 0 && index < 4) {
            DrawBitButton(*item, glyphs_[index]);
            return TRUE;
        }
        return FALSE;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        // Labels, the check box and disabled edits on the white form.
        HDC dc = reinterpret_cast<HDC>(wParam);
        // Colours the ground directly behind the letters; the returned brush fills the rest of the
        // control. Both must be white, or the text would stand in a box of another colour.
        SetBkColor(dc, RGB(255, 255, 255));
        return reinterpret_cast<LRESULT>(white_);
    }
    case WM_ACTIVATE:
        // Keep the focused control across message boxes and other windows.
        if (LOWORD(wParam) == WA_INACTIVE) {
            // The focus is still on the old control while the form is being deactivated, so this
            // is the moment to remember it. On activation it is set again, unless that window no
            // longer exists.
            HWND focus = GetFocus();
            if (focus && IsChild(handle_, focus)) lastFocus_ = focus;
        } else if (lastFocus_ && IsWindow(lastFocus_)) {
            SetFocus(lastFocus_);
        }
        return 0;
    case WM_SETFOCUS:
        // The form never keeps the focus for itself: it passes it to the remembered control, or to
        // btSave when there is none.
        SetFocus(lastFocus_ && IsWindow(lastFocus_) ? lastFocus_ : btSave);
        return 0;
    case WM_CLOSE: {
        // Starts as false, so a standard exception in the query leaves the window open. The
        // message does not go on to DefWindowProcA, which would destroy the window without asking.
        bool close = false;
        Guarded([&] { close = FormCloseQuery(); });
        if (close) DestroyWindow(handle_);
        return 0;
    }
    case WM_DESTROY:
        // Ends the loop in WinMain; the 0 arrives there as the exit code.
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY: {
        // The last message a window gets. The default handling still needs handle_, so it is
        // cleared only afterwards; from then on the destructor and the loop in WinMain see that
        // the window is gone.
        const LRESULT result = DefWindowProcA(handle_, msg, wParam, lParam);
        handle_ = nullptr;
        return result;
    }
    }
    return DefWindowProcA(handle_, msg, wParam, lParam);
}

}  // namespace tillwire
