/*
 * templates.cpp - the context menu and the two dialog templates, as data.
 *
 * Positions and sizes are dialog units with y upwards from the dialog's
 * lower-left corner; the template order is the tab order.
 */
#include "about/about.h"
#include "common/xmel.h"
#include "platform/pmres.h"
#include "platform/pmwin.h"
#include "settings/settingsdlg.h"

namespace {

#define CODEPAGE_US 437

const MENUITEMTEMPLATE g_contextItems[] = {
    {MIS_TEXT, 0, IDM_POLLNOW, "~Poll now"},          {MIS_SEPARATOR, MIA_DISABLED, MIT_NONE, nullptr},
    {MIS_TEXT, 0, IDM_SETTINGS, "~Settings..."},      {MIS_TEXT, 0, IDM_ABOUT, "~About..."},
    {MIS_SEPARATOR, MIA_DISABLED, MIT_NONE, nullptr}, {MIS_TEXT, 0, IDM_CLOSE, "~Close"},
};
const MENUTEMPLATE g_contextMenu = {ID_CONTEXTMENU, CODEPAGE_US, 6, g_contextItems};

#define LABEL (WS_VISIBLE | WS_GROUP | SS_TEXT | DT_LEFT | DT_TOP | DT_MNEMONIC)
#define GROUPBOX (WS_VISIBLE | WS_GROUP | SS_GROUPBOX | DT_MNEMONIC)
#define ENTRY (WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_LEFT | ES_AUTOSCROLL | ES_MARGIN)
#define CHECKBOX (WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX)
#define HELV "8.Helv"

const DLGITEMTEMPLATE g_settingsItems[] = {
    {WC_STATIC, IDC_OPTIONSGROUP, 7, 110, 131, 40, GROUPBOX, "Options", HELV, PP_NONE},
    {WC_BUTTON, IDC_FLOATONTOP, 12, 132, 103, 10, CHECKBOX, "Always float on top", HELV, PP_NONE},
    {WC_BUTTON, IDC_PLAYSOUND, 12, 123, 116, 10, CHECKBOX, "Play sound on new mail", HELV, PP_NONE},
    {WC_STATIC, IDC_SERVERGROUP, 7, 66, 131, 43, GROUPBOX, "POP3 Settings", HELV, PP_NONE},
    {WC_STATIC, IDC_SERVERLABEL, 15, 97, 45, 6, LABEL, "Server", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_SERVER, 15, 88, 76, 7, ENTRY, "", HELV, PP_NONE},
    {WC_STATIC, IDC_PORTLABEL, 98, 97, 35, 6, LABEL, "Port", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_PORT, 97, 88, 32, 7, ENTRY, "", HELV, PP_NONE},
    {WC_STATIC, IDC_USERNAMELABEL, 15, 80, 45, 6, LABEL, "Username", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_USERNAME, 15, 71, 48, 7, ENTRY, "", HELV, PP_NONE},
    {WC_STATIC, IDC_PASSWORDLABEL, 73, 80, 45, 6, LABEL, "Password", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_PASSWORD, 73, 71, 56, 7, ENTRY | ES_UNREADABLE, "", HELV, PP_NONE},
    {WC_STATIC, IDC_POLLINGGROUP, 7, 43, 131, 22, GROUPBOX, "Polling", HELV, PP_NONE},
    {WC_SPINBUTTON, IDC_POLLMINUTES, 15, 48, 30, 9,
     WS_VISIBLE | WS_TABSTOP | WS_GROUP | SPBS_MASTER | SPBS_JUSTLEFT | SPBS_ALLCHARACTERS, "Sample", HELV, PP_NONE},
    {WC_STATIC, IDC_MINUTESLABEL, 48, 47, 78, 8, LABEL, "Minutes between polls", HELV, PP_NONE},
    {WC_STATIC, IDC_PROGRAMGROUP, 7, 15, 131, 27, GROUPBOX, "Mail Program", HELV, PP_NONE},
    {WC_STATIC, IDC_PATHNAMELABEL, 15, 30, 45, 6, LABEL, "Pathname", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_MAILPROGRAM, 15, 20, 69, 7, ENTRY, "", HELV, PP_NONE},
    {WC_STATIC, IDC_PARAMETERSLABEL, 91, 30, 40, 5, LABEL, "Parameters", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_PARAMETERS, 91, 20, 38, 7, ENTRY, "", HELV, PP_NONE},
    {WC_BUTTON, DID_OK, 6, 1, 51, 10, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, "OK", HELV, PP_NONE},
    {WC_BUTTON, DID_CANCEL, 60, 1, 51, 10, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, "Cancel", HELV, PP_NONE},
    {WC_ENTRYFIELD, IDC_WAVFILE, 48, 115, 82, 7, ENTRY, "", HELV, PP_NONE},
    {WC_STATIC, IDC_WAVFILELABEL, 12, 114, 31, 8, LABEL, "WAV File", HELV, PP_NONE},
};
const DLGTEMPLATE g_settingsDialog = {
    IDD_SETTINGS,
    CODEPAGE_US,
    "xMEL Settings",
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER,
    FCF_TITLEBAR,
    15,
    38,
    144,
    155,
    PP_NONE,
    24,
    g_settingsItems,
};

#define ABOUTTEXT (WS_VISIBLE | WS_GROUP | SS_TEXT | DT_CENTER | DT_TOP)

const DLGITEMTEMPLATE g_aboutItems[] = {
    {WC_STATIC, IDC_ABOUTTITLE, 9, 48, 128, 11, ABOUTTEXT, "xMEL Version 1.03", "14.Tms Rmn", CLR_PINK},
    {WC_STATIC, IDC_ABOUTCOPYRIGHT, 4, 32, 138, 12, ABOUTTEXT, "(c) 2026 The xMEL developers", "14.Tms Rmn", CLR_GREEN},
    {WC_BUTTON, DID_OK, 48, 7, 51, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, "~OK", nullptr, PP_NONE},
};
const DLGTEMPLATE g_aboutDialog = {
    IDD_ABOUT,
    CODEPAGE_US,
    "Product Information",
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_NOBYTEALIGN | FS_DLGBORDER,
    FCF_TITLEBAR,
    46,
    -26,
    147,
    69,
    CLR_NEUTRAL,
    3,
    g_aboutItems,
};

}  // namespace

const MENUTEMPLATE* ResQueryMenu(ULONG ulId) { return ulId == ID_CONTEXTMENU ? &g_contextMenu : nullptr; }

const DLGTEMPLATE* ResQueryDialog(ULONG ulId) {
    if (ulId == IDD_SETTINGS) return &g_settingsDialog;
    if (ulId == IDD_ABOUT) return &g_aboutDialog;
    return nullptr;
}
