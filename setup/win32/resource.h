/*
 * Distinct integers that a resource lookup takes in place of a name.
 */
#pragma once
// Resource identifiers of Setup.exe.
#define IDI_TILLWIRE 1
#define IDR_BANNER 100
#define IDR_REGISTER 101
#define IDB_GLYPH_SAVE 110
#define IDB_GLYPH_PRINTER 111
#define IDB_GLYPH_HELP 112
#define IDB_GLYPH_EXIT 113
