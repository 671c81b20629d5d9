/*
 * pmres.h - the program's own resources, compiled into the executable:
 * binary resources (bitmaps, the pointer/icon file) by type and id, and
 * the menu and dialog templates as data tables.
 *
 * Read-only, any thread.  The tables live in resources/.
 */
#ifndef XMEL_PMRES_H
#define XMEL_PMRES_H

#include "os2def.h"

#define RT_POINTER 1
#define RT_BITMAP 2
#define RT_MENU 3
#define RT_DIALOG 5

/* Binary resource bytes; FALSE when there is no such resource. */
BOOL ResQueryData(ULONG ulType, ULONG ulId, const BYTE** ppData, ULONG* pcbData);

/* ---- Menu templates ---- */
struct MENUITEMTEMPLATE {
    USHORT afStyle;     /* MIS_TEXT, MIS_SEPARATOR */
    USHORT afAttribute; /* MIA_DISABLED */
    USHORT id;          /* MIT_NONE for a separator */
    PCSZ pszText;       /* "~" marks the mnemonic; NULL for a separator */
};
struct MENUTEMPLATE {
    ULONG id;
    USHORT usCodepage;
    ULONG cItems;
    const MENUITEMTEMPLATE* pItems;
};
const MENUTEMPLATE* ResQueryMenu(ULONG ulId);

/* ---- Dialog templates (dialog units, y upwards from the lower left) ---- */
#define WC_FRAME "#1"
#define WC_BUTTON "#3"
#define WC_STATIC "#5"
#define WC_ENTRYFIELD "#6"
#define WC_SPINBUTTON "#32"

/* Control styles (low 16 bits; window styles in pmwin.h). */
#define SS_TEXT 0x0001
#define SS_GROUPBOX 0x0005
#define DT_LEFT 0x0000
#define DT_TOP 0x0000
#define DT_CENTER 0x0100
#define DT_MNEMONIC 0x2000
#define ES_LEFT 0x0000
#define ES_AUTOSCROLL 0x0004
#define ES_MARGIN 0x0008
#define ES_UNREADABLE 0x0080
#define BS_PUSHBUTTON 0x0000
#define BS_AUTOCHECKBOX 0x0002
#define BS_DEFAULT 0x0400
#define SPBS_ALLCHARACTERS 0x0000
#define SPBS_MASTER 0x0010
#define SPBS_JUSTLEFT 0x0008

struct DLGITEMTEMPLATE {
    PCSZ pszClass;
    ULONG id;
    SHORT x, y, cx, cy;
    ULONG flStyle; /* window styles | control styles */
    PCSZ pszText;
    PCSZ pszFont;         /* PP_FONTNAMESIZE, e.g. "8.Helv"; NULL for the system font */
    LONG lForeColorIndex; /* PP_FOREGROUNDCOLORINDEX, or -99 for none */
};
#define PP_NONE (-99)

struct DLGTEMPLATE {
    ULONG id;
    USHORT usCodepage;
    PCSZ pszTitle;
    ULONG flStyle;        /* window and frame styles */
    ULONG flCreateFlags;  /* FCF_* */
    SHORT x, y, cx, cy;   /* relative to the owner's lower-left corner */
    LONG lBackColorIndex; /* PP_BACKGROUNDCOLORINDEX, or PP_NONE */
    ULONG cItems;
    const DLGITEMTEMPLATE* pItems;
};
const DLGTEMPLATE* ResQueryDialog(ULONG ulId);

#endif
