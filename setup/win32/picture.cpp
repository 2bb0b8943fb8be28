/*
 * Turns a JPEG resource into a bitmap once, then shows it in a child window that repaints from
 * that bitmap. LoadJpegResource copies the resource into a stream, lets OLE decode it and renders
 * the result; the caller owns the returned bitmap and gives it back through FreePicture.
 * CreateImageControl hands the window a small heap record that points to the caller's Picture, and
 * ImageProc reads it at each paint. The Picture must therefore stay in place for as long as the
 * control can paint.
 */
#include "picture.h"

#include <ocidl.h>
#include <olectl.h>

#include <cstring>

namespace tillwire {
namespace {

constexpr const char* kImageClass = "TImage";

// Held in the window's GWLP_USERDATA. The Picture is borrowed, so after FreePicture has emptied it
// the next paint shows plain white.
struct ImageData {
    const Picture* picture;
    PictureFit fit;
};

// A himetric unit is 0.01 mm, 2540 to the inch: 5080 units at 96 dpi give 192 pixels.
int HimetricToPixels(long himetric, int dotsPerInch) {
    return MulDiv(static_cast<int>(himetric), dotsPerInch, 2540);
}

LRESULT CALLBACK ImageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_NCCREATE has stored the record, which is why WM_PAINT tests it.
    auto* data = reinterpret_cast<ImageData*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE: {
        const auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        break;
    }
    case WM_NCDESTROY:
        // WM_NCDESTROY is the last message a window gets, so nothing can need the record after
        // this.
        delete data;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        break;
    case WM_ERASEBKGND:
        return 1;  // painted whole in WM_PAINT, without flicker
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
        // White goes down first because WM_ERASEBKGND erased nothing and a proportional picture
        // can leave part of the area uncovered.
        FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        if (data && data->picture && data->picture->bitmap) {
            const Picture& p = *data->picture;
            const RECT r = FitPicture(p.size, SIZE{client.right, client.bottom}, data->fit);
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, p.bitmap);
            // HALFTONE averages the pixels a shrink drops: no jagged edges.
            SetStretchBltMode(dc, HALFTONE);
            SetBrushOrgEx(dc, 0, 0, nullptr);
            StretchBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem, 0, 0, p.size.cx, p.size.cy,
                       SRCCOPY);
            // The bitmap must leave the DC before FreePicture can delete it.
            SelectObject(mem, old);
            DeleteDC(mem);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

// A 200x100 picture in a 100x100 area compares 10000 with 20000, so width is the limit and the
// result is 100x50. An empty source gets the whole area, which also avoids dividing by zero.
RECT FitPicture(SIZE source, SIZE area, PictureFit fit) {
    RECT r{0, 0, area.cx, area.cy};
    if (fit == PictureFit::Stretch || source.cx <= 0 || source.cy <= 0) return r;
    // Scale by the tighter of the two ratios, compared without rounding.
    if (static_cast<long long>(area.cx) * source.cy <= static_cast<long long>(area.cy) * source.cx) {
        r.bottom = MulDiv(source.cy, area.cx, source.cx);
    } else {
        r.right = MulDiv(source.cx, area.cy, source.cy);
    }
    return r;
}

Picture LoadJpegResource(HINSTANCE instance, int id) {
    Picture result;
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    if (!found) return result;
    const DWORD size = SizeofResource(instance, found);
    const void* bytes = LockResource(LoadResource(instance, found));
    if (!bytes || size == 0) return result;

    // OleLoadPicture reads from a stream; the stream owns this copy.
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!copy) return result;
    std::memcpy(GlobalLock(copy), bytes, size);
    GlobalUnlock(copy);
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(copy, TRUE, &stream))) {
        // The stream takes over the memory only when its creation succeeds.
        GlobalFree(copy);
        return result;
    }
    IPicture* picture = nullptr;
    const HRESULT hr = OleLoadPicture(stream, static_cast<LONG>(size), FALSE, IID_IPicture,
                                      reinterpret_cast<void**>(&picture));
    stream->Release();
    if (FAILED(hr) || !picture) return result;

    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    picture->get_Width(&width);
    picture->get_Height(&height);
    HDC screen = GetDC(nullptr);
    result.size.cx = HimetricToPixels(width, GetDeviceCaps(screen, LOGPIXELSX));
    result.size.cy = HimetricToPixels(height, GetDeviceCaps(screen, LOGPIXELSY));
    // Render once into a bitmap of our own, so painting is a plain blit.
    result.bitmap = CreateCompatibleBitmap(screen, result.size.cx, result.size.cy);
    HDC mem = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(mem, result.bitmap);
    // Himetric coordinates run upwards, so the source starts at height and extends by -height;
    // otherwise the picture would come out upside down.
    picture->Render(mem, 0, 0, result.size.cx, result.size.cy, 0, height, width, -height, nullptr);
    SelectObject(mem, old);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    picture->Release();
    return result;
}

void FreePicture(Picture& picture) {
    // Resetting the Picture afterwards makes a second call find no bitmap to delete.
    if (picture.bitmap) DeleteObject(picture.bitmap);
    picture = Picture{};
}

HWND CreateImageControl(HWND parent, int x, int y, int width, int height, const Picture* picture,
                        PictureFit fit) {
    static bool registered = false;
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE));
    if (!registered) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = ImageProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = kImageClass;
        RegisterClassA(&wc);
        registered = true;
    }
    return CreateWindowExA(0, kImageClass, "", WS_CHILD | WS_VISIBLE, x, y, width, height, parent, nullptr,
                           instance, new ImageData{picture, fit});
}

}  // namespace tillwire
