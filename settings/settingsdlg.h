/* settingsdlg.h - the control ids of the settings dialog. */
#ifndef XMEL_SETTINGSDLG_H
#define XMEL_SETTINGSDLG_H

#define IDC_FLOATONTOP 101
#define IDC_PLAYSOUND 102
#define IDC_SERVER 103
#define IDC_PORT 104
#define IDC_USERNAME 105
#define IDC_PASSWORD 106
#define IDC_POLLMINUTES 107
#define IDC_MAILPROGRAM 108
#define IDC_PARAMETERS 109
#define IDC_WAVFILE 110

#endif
