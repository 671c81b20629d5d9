/*
 * pmgpi.h - drawing in a presentation space: line colour, move and line,
 * and bitmaps loaded from the program's own resources.
 *
 * Main thread only.  A presentation space (from WinBeginPaint or WinGetPS)
 * draws into its window's framebuffer; lines cover both end points and
 * pixels are overwritten, never blended.  Bitmap handles stay valid until
 * the process ends.
 */
#ifndef XMEL_PMGPI_H
#define XMEL_PMGPI_H

#include "os2def.h"

BOOL GpiSetColor(HPS hps, LONG lColor);
LONG GpiMove(HPS hps, const POINTL* pptlPoint);
LONG GpiLine(HPS hps, const POINTL* pptlEndPoint);
HBITMAP GpiLoadBitmap(HPS hps, HMODULE hmod, ULONG idBitmap, LONG lWidth, LONG lHeight);

#define GPI_OK 1L
#define GPI_ERROR 0L

#endif
