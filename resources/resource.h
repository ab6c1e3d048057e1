// Resource ids shared by the resource scripts and the code that loads them.
#pragma once

// Main window class atom and menu
#define IDM_MAINMENU            1000
#define IDC_MAINCLASS           1000

// Dialogs
#define IDD_ERRORBOX            153
#define IDC_ERRORTEXT           154
#define IDC_ERRORICON           155
#define IDD_ABOUT               600
#define IDD_READYTOCAPTURE      603
#define IDD_TIMELIMIT           604
#define IDC_CAPFILENAME         403
#define IDC_TIMELIMIT_EDIT      404
#define IDC_USETIMELIMIT        405

// Strings
#define IDS_PLUG_IN_DEVICE      106
#define IDS_SET_CAPTURE_FILE    113
#define IDS_CHECK_CONNECTION    120
#define IDS_STOP_RECORD         123
#define IDS_PREVIEW_OFF         125

// Sound
#define IDW_SHUTTER             151
