#!/usr/bin/python3
"""Draws Setup's pictures: the banner, the cash register, the four button
glyphs and the application icon. The generated files are kept next to this
script, so a build never needs the drawing tools.

    /usr/bin/python3 setup/art/draw_art.py      (Debian: python3-pil, fonts-liberation)

Everything is drawn at four times its final size and scaled down, which gives
smooth edges without an anti-aliasing renderer. The glyphs are pixel art in the
16-colour palette that bitmap buttons expect.
"""
import math
import os

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/liberation"

NAVY = (11, 37, 69)
TEAL = (19, 96, 124)
MINT = (122, 220, 196)
AMBER = (242, 169, 0)


def font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


# --------------------------------------------------------------------------
# Banner: stored as 600 x 150 but always shown stretched into 546 x 65. It is
# composed at the shown proportions and then stretched to the stored size, so
# that the window's stretch gives the lettering back its true shape.

def draw_receipt_mark(d, x, y, h, paper=(255, 255, 255), ink=NAVY):
    """A till receipt with a torn edge and a tick: the product's mark."""
    w = int(h * 0.72)
    tooth = w / 6
    outline = [(x, y), (x + w, y), (x + w, y + h)]
    for i in range(6):
        outline.append((x + w - (i + 0.5) * tooth, y + h - tooth * 0.6))
        outline.append((x + w - (i + 1) * tooth, y + h))
    d.polygon(outline, fill=paper)
    lw = max(2, h // 18)
    for i, frac in enumerate((0.18, 0.32, 0.46)):
        d.rectangle([x + w * 0.16, y + h * frac, x + w * (0.84 if i != 1 else 0.6), y + h * frac + lw], fill=ink)
    # the tick: the ECR answered "Ok"
    cx, cy, s = x + w * 0.52, y + h * 0.66, h * 0.13
    d.line([(cx - s, cy), (cx - s * 0.25, cy + s * 0.8), (cx + s * 1.2, cy - s * 0.9)],
           fill=(24, 160, 110), width=max(3, h // 11), joint="curve")


def banner():
    sx = 4
    W, H = 546 * sx, 65 * sx
    img = Image.new("RGB", (W, H))
    d = ImageDraw.Draw(img)
    for x in range(W):
        d.line([(x, 0), (x, H)], fill=lerp(NAVY, TEAL, x / W))
    # faint diagonal "wire" strokes across the right half
    over = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    od = ImageDraw.Draw(over)
    for i in range(14):
        x0 = W * 0.45 + i * 70
        od.line([(x0, H), (x0 + H * 1.1, 0)], fill=(255, 255, 255, 14), width=18)
    img.paste(over, (0, 0), over)
    d = ImageDraw.Draw(img)
    # bottom accent rule
    d.rectangle([0, H - 10, W, H], fill=AMBER)

    draw_receipt_mark(d, 44, 26, 190)
    title = font("LiberationSans-Bold.ttf", 128)
    d.text((250, 8), "Tillwire", font=title, fill=(255, 255, 255))
    tw = d.textlength("Tillwire", font=title)
    d.text((250 + tw + 22, 34), "2.9.6", font=font("LiberationSans-Bold.ttf", 44), fill=MINT)
    d.text((254, 150), "Cash register driver  \u2022  Setup", font=font("LiberationSans-Regular.ttf", 52),
           fill=(214, 236, 244))

    # a receipt strip on the right, as if it came out of the printer
    rx, ry, rw = W - 470, 0, 300
    strip = [(rx, ry), (rx + rw, ry), (rx + rw, H - 46)]
    for i in range(10):
        strip.append((rx + rw - (i + 0.5) * rw / 10, H - 58))
        strip.append((rx + rw - (i + 1) * rw / 10, H - 46))
    shadow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).polygon([(px + 10, py + 10) for px, py in strip], fill=(0, 0, 0, 90))
    shadow = shadow.filter(ImageFilter.GaussianBlur(8))
    img.paste(shadow, (0, 0), shadow)
    d = ImageDraw.Draw(img)
    d.polygon(strip, fill=(250, 250, 246))
    mono = font("LiberationMono-Bold.ttf", 26)
    rows = [("BREAD", "2.40"), ("MILK 1L", "1.15"), ("COFFEE", "6.90"), ("TOTAL", "10.45")]
    for i, (name, price) in enumerate(rows):
        yy = 14 + i * 36
        colour = NAVY if name != "TOTAL" else (160, 30, 30)
        d.text((rx + 18, yy), name, font=mono, fill=colour)
        pw = d.textlength(price, font=mono)
        d.text((rx + rw - 18 - pw, yy), price, font=mono, fill=colour)
        if name == "COFFEE":
            d.line([(rx + 18, yy + 32), (rx + rw - 18, yy + 32)], fill=(120, 130, 140), width=2)

    small = font("LiberationSans-Regular.ttf", 30)
    credit = "Kestrava Software Development"
    cw = d.textlength(credit, font=small)
    d.text((W - 130 - cw - 360, H - 52), credit, font=small, fill=(170, 200, 214))

    img = img.resize((600, 150), Image.LANCZOS)
    img.save(os.path.join(HERE, "banner.jpg"), quality=92, optimize=True)


# --------------------------------------------------------------------------
# Cash register: 300 x 277 on white, shown scaled down with its proportions.

def rounded(d, box, r, fill, outline=None, width=1):
    d.rounded_rectangle(box, radius=r, fill=fill, outline=outline, width=width)


def register():
    s = 4
    W, H = 300 * s, 277 * s
    img = Image.new("RGB", (W, H), (255, 255, 255))

    # soft floor shadow
    sh = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    ImageDraw.Draw(sh).ellipse([60 * s, 246 * s, 262 * s, 270 * s], fill=(0, 0, 0, 70))
    sh = sh.filter(ImageFilter.GaussianBlur(6 * s))
    img.paste(sh, (0, 0), sh)
    d = ImageDraw.Draw(img)

    dark, mid, light = (54, 62, 72), (96, 106, 118), (214, 219, 224)
    edge = (36, 42, 50)

    # cash drawer
    rounded(d, [40 * s, 196 * s, 276 * s, 256 * s], 8 * s, dark, edge, 2 * s)
    rounded(d, [50 * s, 206 * s, 266 * s, 246 * s], 5 * s, mid)
    rounded(d, [128 * s, 220 * s, 188 * s, 230 * s], 4 * s, (30, 34, 40))      # handle slot
    d.ellipse([226 * s, 218 * s, 240 * s, 232 * s], fill=(200, 170, 60), outline=edge, width=s)  # lock

    # sloped keyboard body
    body = [(46 * s, 196 * s), (270 * s, 196 * s), (246 * s, 110 * s), (72 * s, 110 * s)]
    d.polygon(body, fill=light, outline=(150, 158, 166))
    d.line([(46 * s, 196 * s), (270 * s, 196 * s)], fill=(150, 158, 166), width=3 * s)

    # keys: 4 rows in perspective, number keys light, function keys coloured
    rows = 4
    for r in range(rows):
        top = 118 + r * 19
        bottom = top + 14
        shrink_t = (196 - top) / 86.0
        shrink_b = (196 - bottom) / 86.0
        left_t, right_t = 46 + 26 * (1 - shrink_t), 270 - 24 * (1 - shrink_t)
        left_b, right_b = 46 + 26 * (1 - shrink_b), 270 - 24 * (1 - shrink_b)
        cols = 7
        for c in range(cols):
            def at(frac, y, l, rr):
                return l + (rr - l) * frac
            f0, f1 = (c + 0.12) / cols, (c + 0.88) / cols
            quad = [(at(f0, top, left_t, right_t) * s, top * s), (at(f1, top, left_t, right_t) * s, top * s),
                    (at(f1, bottom, left_b, right_b) * s, bottom * s), (at(f0, bottom, left_b, right_b) * s, bottom * s)]
            if c >= 5:
                colour = [(52, 150, 90), (52, 150, 90), (220, 140, 30), (200, 60, 55)][r]
            elif c == 4:
                colour = (120, 150, 190)
            else:
                colour = (250, 250, 250)
            d.polygon(quad, fill=colour, outline=(120, 128, 138))

    # rear housing with the printer
    rounded(d, [74 * s, 72 * s, 244 * s, 114 * s], 6 * s, (228, 232, 236), (150, 158, 166), 2 * s)
    d.rectangle([170 * s, 78 * s, 234 * s, 84 * s], fill=(40, 44, 50))          # paper slot
    # receipt paper curling out of the slot
    paper = [(176 * s, 82 * s), (228 * s, 82 * s), (232 * s, 30 * s), (224 * s, 14 * s), (184 * s, 16 * s), (178 * s, 40 * s)]
    d.polygon(paper, fill=(255, 255, 252), outline=(170, 170, 165))
    for i, y in enumerate(range(26, 76, 8)):
        d.line([(188 * s, y * s), ((222 - (i % 3) * 8) * s, y * s)], fill=(150, 160, 170), width=2 * s)

    # operator display on a short neck
    d.rectangle([104 * s, 54 * s, 116 * s, 74 * s], fill=dark)
    rounded(d, [62 * s, 18 * s, 160 * s, 58 * s], 6 * s, dark, edge, 2 * s)
    rounded(d, [70 * s, 25 * s, 152 * s, 51 * s], 3 * s, (24, 46, 30))
    lcd = font("LiberationMono-Bold.ttf", 21 * s)
    text = "10.45"
    tw = d.textlength(text, font=lcd)
    d.text((147 * s - tw, 25 * s), text, font=lcd, fill=(120, 240, 140))

    # brand plate on the drawer
    plate = font("LiberationSans-Bold.ttf", 9 * s)
    d.text((58 * s, 210 * s), "TILLWIRE", font=plate, fill=(200, 206, 212))

    img = img.resize((300, 277), Image.LANCZOS)
    img.save(os.path.join(HERE, "register.jpg"), quality=92, optimize=True)


# --------------------------------------------------------------------------
# Button glyphs: 32 x 16, 16 colours: the normal image, then the disabled one.
# The bottom-left pixel's colour (fuchsia) is see-through, as with every
# bitmap button.

PALETTE16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
CLEAR = 13  # fuchsia
K, MAROON, GREEN, OLIVE, NAVY16, TEAL16, SILVER, GRAY = 0, 1, 2, 3, 4, 6, 7, 8
RED, LIME, YELLOW, BLUE, WHITE = 9, 10, 11, 12, 15

KEY = {".": CLEAR, "k": K, "m": MAROON, "G": GREEN, "o": OLIVE, "n": NAVY16, "t": TEAL16, "s": SILVER,
       "g": GRAY, "r": RED, "l": LIME, "y": YELLOW, "b": BLUE, "w": WHITE}

SAVE = """
................
.kkkkkkkkkkkkkk.
.knwwwwwwwwwwnk.
.knwwwwwwwwwwnk.
.knwggggggggwnk.
.knwwwwwwwwwwnk.
.knwggggggggwnk.
.knwwwwwwwwwwnk.
.knnnnnnnnnnnnk.
.knnnnnnnnnnnnk.
.knnssssssssnnk.
.knnssnnssssnnk.
.knnssnnssssnnk.
.knnssnnssssnnk.
..kkkkkkkkkkkkk.
................
"""

PRINTER = """
................
....kkkkkkkk....
....kwwwwwwk....
....kwggggwk....
....kwwwwwwk....
..kkkkkkkkkkkk..
.kwwwwwwwwwwwwk.
.ksssssssssssGk.
.kssssssssssssk.
.kggggggggggggk.
.kkkkkkkkkkkkkk.
...kwwwwwwwwk...
...kwggggggwk...
...kwwwwwwwwk...
...kkkkkkkkkk...
................
"""

QUESTION = """
................
................
......wwww......
.....wwwwww.....
....www..www....
....www..www....
.........www....
........www.....
.......www......
......www.......
......www.......
................
......www.......
......www.......
................
................
"""


def grid(text):
    rows = [r for r in text.strip("\n").split("\n")]
    out = []
    for r in rows:
        r = (r + "................")[:16]
        out.append([KEY[c] for c in r])
    assert len(out) == 16, len(out)
    return out


def question_glyph():
    g = [[CLEAR] * 16 for _ in range(16)]
    cx = cy = 7.5
    inside = lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= 7.3 ** 2
    for y in range(16):
        for x in range(16):
            if inside(x, y):
                border = not all(inside(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
                g[y][x] = NAVY16 if border else BLUE
    for y, row in enumerate(grid(QUESTION)):
        for x, c in enumerate(row):
            if c == WHITE:
                g[y][x] = WHITE
    return g


def door_glyph():
    g = [[CLEAR] * 16 for _ in range(16)]
    # frame and dark doorway
    for y in range(1, 15):
        for x in range(6, 15):
            g[y][x] = K if x in (6, 14) or y in (1, 14) else NAVY16
    # floor light falling out of the doorway
    for x in range(7, 14):
        g[13][x] = TEAL16
    # the door leaf, hinged at the frame's left post and swung out toward us
    for x in range(1, 6):
        off = (6 - x) // 2
        top, bottom = 2 + off, 14 - off
        for y in range(top, bottom + 1):
            edge = y in (top, bottom) or x == 1
            g[y][x] = K if edge else MAROON
    g[8][2] = YELLOW  # knob
    g[7][2] = YELLOW
    # a green arrow leaving through the door
    for x in range(8, 14):
        g[7][x] = LIME
    for d in range(1, 3):
        g[7 - d][13 - d] = LIME
        g[7 + d][13 - d] = LIME
    return g


def disabled(g, dark_colours):
    """The disabled look: the glyph's drawing colours become grey with a
    white relief one pixel down and right; fills drop out."""
    out = [[CLEAR] * 16 for _ in range(16)]
    dark = [[g[y][x] in dark_colours for x in range(16)] for y in range(16)]
    for y in range(15):
        for x in range(15):
            if dark[y][x]:
                out[y + 1][x + 1] = WHITE
    for y in range(16):
        for x in range(16):
            if dark[y][x]:
                out[y][x] = GRAY
    return out


def write_bmp4(path, pixels, width, height):
    """A 16-colour BMP (4 bits a pixel), the format bitmap buttons load."""
    import struct
    row_bytes = ((width * 4 + 31) // 32) * 4
    data = bytearray()
    for y in range(height - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(0, width, 2):
            hi = pixels[y][x]
            lo = pixels[y][x + 1] if x + 1 < width else 0
            row.append((hi << 4) | lo)
        row += b"\0" * (row_bytes - len(row))
        data += row
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE16)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(data), 3780, 3780, 16, 16)
    with open(path, "wb") as f:
        f.write(header + info + palette + bytes(data))


def save_glyph_bitmap(name, g, dark_colours):
    dis = disabled(g, dark_colours)
    strip = [g[y] + dis[y] for y in range(16)]
    assert strip[15][0] == CLEAR  # the see-through colour
    write_bmp4(os.path.join(HERE, name), strip, 32, 16)


def glyphs():
    save_glyph_bitmap("glyph_save.bmp", grid(SAVE), {K, NAVY16, GRAY})
    save_glyph_bitmap("glyph_printer.bmp", grid(PRINTER), {K, GRAY, GREEN})
    save_glyph_bitmap("glyph_help.bmp", question_glyph(), {NAVY16, WHITE})
    save_glyph_bitmap("glyph_exit.bmp", door_glyph(), {K, LIME, YELLOW})


# --------------------------------------------------------------------------
# Application icon: the receipt mark on a blue tile.

def write_ico(path, img, sizes):
    """An icon file whose small images are 32-bit bitmaps with their AND
    masks, which every Windows version reads; the 256 image is PNG."""
    import io
    import struct
    entries, blobs = [], []
    for size in sizes:
        im = img.resize((size, size), Image.LANCZOS)
        if size >= 256:
            buf = io.BytesIO()
            im.save(buf, "PNG")
            blob = buf.getvalue()
        else:
            px = im.load()
            xor = bytearray()
            mask_row = ((size + 31) // 32) * 4
            mask = bytearray()
            for y in range(size - 1, -1, -1):
                row = bytearray(mask_row)
                for x in range(size):
                    r, g, b, a = px[x, y]
                    xor += bytes((b, g, r, a))
                    if a < 128:
                        row[x // 8] |= 0x80 >> (x % 8)
                mask += row
            header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
            blob = header + bytes(xor) + bytes(mask)
        blobs.append(blob)
        entries.append(size)
    offset = 6 + 16 * len(sizes)
    out = struct.pack("<HHH", 0, 1, len(sizes))
    for size, blob in zip(entries, blobs):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


def icon():
    S = 256
    img = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    tile = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    td = ImageDraw.Draw(tile)
    for y in range(S):
        td.line([(0, y), (S, y)], fill=lerp(TEAL, NAVY, y / S) + (255,))
    mask = Image.new("L", (S, S), 0)
    ImageDraw.Draw(mask).rounded_rectangle([8, 8, S - 8, S - 8], radius=44, fill=255)
    img.paste(tile, (0, 0), mask)
    d = ImageDraw.Draw(img)
    d.rectangle([8, S - 40, S - 8, S - 24], fill=AMBER + (255,))
    draw_receipt_mark(d, 68, 34, 170)
    write_ico(os.path.join(HERE, "tillwire.ico"), img, [16, 24, 32, 48, 256])


if __name__ == "__main__":
    banner()
    register()
    glyphs()
    icon()
