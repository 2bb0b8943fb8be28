#pragma once
// Bitmap buttons: push buttons drawn with a glyph beside the caption. A glyph
// bitmap holds two 16 x 16 images side by side, the normal and the disabled
// look; its bottom-left pixel's colour is see-through.
#include <windows.h>

namespace tillwire {

// Creates an owner-drawn push button; its WM_DRAWITEM goes to DrawBitButton.
HWND CreateBitButton(HWND parent, int id, const char* caption, int x, int y, int width, int height);

// Paints the button described by item with glyph (may be null).
void DrawBitButton(const DRAWITEMSTRUCT& item, HBITMAP glyph);

}  // namespace tillwire
