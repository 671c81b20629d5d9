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

/* The labels and group boxes, which the dialog procedure never asks for
 * but the template names all the same. */
#define IDC_PORTLABEL 111
#define IDC_USERNAMELABEL 112
#define IDC_PASSWORDLABEL 113
#define IDC_PATHNAMELABEL 114
#define IDC_WAVFILELABEL 115
#define IDC_PARAMETERSLABEL 117
#define IDC_POLLINGGROUP 118
#define IDC_PROGRAMGROUP 119
#define IDC_MINUTESLABEL 120
#define IDC_OPTIONSGROUP 130
#define IDC_SERVERGROUP 131
#define IDC_SERVERLABEL 150

#endif
