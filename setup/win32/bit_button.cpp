/*
 * Creates push buttons that their owner paints, and draws the whole face: frame, glyph, caption
 * and focus mark. CreateBitButton sets the owner-draw style, so the parent has to answer
 * WM_DRAWITEM by calling DrawBitButton. That function takes the state from the item and asks the
 * button window for caption and font on each paint, so nothing is remembered between paints.
 */
#include "bit_button.h"

namespace tillwire {
namespace {

constexpr int kGlyphSize = 16;
constexpr int kGlyphSpacing = 4;  // between glyph and caption

// The glyph must already be selected into glyphDc. Rows count from the top, so row 15 is the
// lowest of the 16.
COLORREF SeeThroughColour(HDC glyphDc) {
    return GetPixel(glyphDc, 0, kGlyphSize - 1);
}

}  // namespace

HWND CreateBitButton(HWND parent, int id, const char* caption, int x, int y, int width, int height) {
    return CreateWindowExA(0, "BUTTON", caption, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, x, y, width,
                           height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)), nullptr);
}

void DrawBitButton(const DRAWITEMSTRUCT& item, HBITMAP glyph) {
    HDC dc = item.hDC;
    RECT r = item.rcItem;
    const bool pushed = (item.itemState & ODS_SELECTED) != 0;
    const bool focused = (item.itemState & ODS_FOCUS) != 0;
    const bool disabled = (item.itemState & ODS_DISABLED) != 0;

    // The focused button gets the dark outer frame of the active button.
    if (focused) {
        FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        InflateRect(&r, -1, -1);
    }
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED | DFCS_FLAT : 0));
    if (pushed) FrameRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));

    char caption[64] = {};
    GetWindowTextA(item.hwndItem, caption, sizeof caption);
    HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(item.hwndItem, WM_GETFONT, 0, 0)));
    SIZE text{};
    GetTextExtentPoint32A(dc, caption, lstrlenA(caption), &text);

    // Glyph and caption are centred as one group; a pressed button shifts
    // its face one pixel down and right.
    const int shift = pushed ? 1 : 0;
    // With a 75-pixel face and a 25-pixel caption the group is 16 + 4 + 25 = 45 wide and starts 15
    // pixels from the left, plus the shift.
    const int groupWidth = (glyph ? kGlyphSize + kGlyphSpacing : 0) + text.cx;
    int x = r.left + (r.right - r.left - groupWidth) / 2 + shift;
    const int midY = r.top + (r.bottom - r.top) / 2 + shift;

    if (glyph) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, glyph);
        TransparentBlt(dc, x, midY - kGlyphSize / 2, kGlyphSize, kGlyphSize, mem, disabled ? kGlyphSize : 0, 0,
                       kGlyphSize, kGlyphSize, SeeThroughColour(mem));
        // The caller keeps ownership of the glyph. It has to leave this memory context before the
        // context is deleted, as a bitmap can be selected into only one at a time.
        SelectObject(mem, old);
        DeleteDC(mem);
        x += kGlyphSize + kGlyphSpacing;
    }

    SetBkMode(dc, TRANSPARENT);
    RECT textRect{x, midY - text.cy / 2, x + text.cx, midY - text.cy / 2 + text.cy};
    // The engraved look needs this order: highlight one pixel down and right first, then grey over
    // it at the true place.
    if (disabled) {
        OffsetRect(&textRect, 1, 1);
        SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
        DrawTextA(dc, caption, -1, &textRect, DT_SINGLELINE | DT_NOCLIP);
        OffsetRect(&textRect, -1, -1);
        SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    } else {
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    }
    DrawTextA(dc, caption, -1, &textRect, DT_SINGLELINE | DT_NOCLIP);

    if (focused) {
        RECT focus = r;
        InflateRect(&focus, -4, -4);
        DrawFocusRect(dc, &focus);
    }
    SelectObject(dc, oldFont);
}

}  // namespace tillwire
