#pragma once
// Pictures held as JPEG resources, decoded with the system's OLE picture
// service, and the image control that shows them.
#include <windows.h>

namespace tillwire {

struct Picture {
    HBITMAP bitmap = nullptr;  // decoded, at the picture's own pixel size
    SIZE size{0, 0};
};

// Decodes the JPEG stored as RCDATA resource id. An empty Picture when the
// system cannot decode it: the window then simply shows white there.
Picture LoadJpegResource(HINSTANCE instance, int id);
void FreePicture(Picture& picture);

// How an image control fits its picture into its area.
enum class PictureFit {
    Stretch,       // fill the area, proportions not kept
    Proportional,  // as large as fits, proportions kept, from the top left
};

// Registers the window class "TImage" (once) and creates an image control.
HWND CreateImageControl(HWND parent, int x, int y, int width, int height, const Picture* picture,
                        PictureFit fit);

// Where a picture of size source lands in an area of size area.
RECT FitPicture(SIZE source, SIZE area, PictureFit fit);

}  // namespace tillwire
