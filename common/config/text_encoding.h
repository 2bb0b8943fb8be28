#pragma once
// The encodings a "Tillwire.ini" comes in as editors leave it, and the 8-bit
// text the programs work with.
//
// The profile service reads a file that starts with a byte-order mark as
// Unicode (UTF-8, UTF-16 little or big endian) and hands its values to the
// 8-bit programs in the Windows ANSI code page; a file without a mark is 8-bit
// text as it stands. Our 8-bit code page is Windows-1252 on every platform,
// with its five unassigned bytes (81, 8D, 8F, 90, 9D) standing for the control
// characters of the same value, as Windows maps them: every byte has exactly
// one character, so an 8-bit value written into a Unicode file reads back the
// same. A character that 1252 lacks reads as "?", as the service gives it.
#include <cstddef>

#include "bytes.h"

namespace tillwire {

enum class TextEncoding { Ansi, Utf8Bom, Utf16Le, Utf16Be };

// The encoding a file's first bytes announce (Ansi when there is no mark).
TextEncoding DetectEncoding(const Bytes& file);

// The file's text without its mark: for Ansi and Utf8Bom the bytes as they
// are, for UTF-16 converted to UTF-8. A surrogate without its partner is kept
// as its own three-byte sequence and an odd last byte is dropped, so that
// EncodeFileText gives back the same code units.
Bytes DecodeFileText(const Bytes& file, TextEncoding encoding);

// The inverse: the mark followed by the text in the file's encoding.
Bytes EncodeFileText(const Bytes& text, TextEncoding encoding);

// UTF-8 to the 8-bit code page: "?" for a character 1252 lacks (two for one
// beyond 16 bits, as its two UTF-16 code units give) and for each byte that
// is not part of a well-formed sequence.
Bytes AnsiFromUtf8(const Bytes& utf8);

// The 8-bit code page to UTF-8; lossless.
Bytes Utf8FromAnsi(const Bytes& ansi);

}  // namespace tillwire
