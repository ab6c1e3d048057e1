// Resource ids shared by the resource scripts and the code that loads them.
#pragma once

// Main window class atom and menu
#define IDM_MAINMENU            1000
#define IDC_MAINCLASS           1000

// Items of menu 1000 (the command ids the main window handles)
#define IDM_FILE_EXIT           4
#define IDM_FILE_SETCAPFILE     5
#define IDM_CAPTURE_START       7
#define IDM_CAPTURE_STOP        8
#define IDM_CAPTURE_AUDIO       12
#define IDM_OPTIONS_AUDIOFORMAT 13
#define IDM_OPTIONS_PREVIEW     15
#define IDM_HELP_ABOUT          36
#define IDM_CAPTURE_TIMELIMIT   41
#define IDM_CAPTURE_SNAPSHOT    59

// Dialogs
#define IDD_ERRORBOX            153
#define IDC_ERRORTEXT           154
#define IDC_ERRORICON           155
#define IDD_ABOUT               600
#define IDC_ABOUT_ICON          610
#define IDC_ABOUT_PROGRAM       611
#define IDC_ABOUT_VERSION       612
#define IDD_READYTOCAPTURE      603
#define IDD_TIMELIMIT           604
#define IDC_CAPFILENAME         403
#define IDC_TIMELIMIT_EDIT      404
#define IDC_USETIMELIMIT        405
#define IDD_QUICKRESOLUTION     606
#define IDC_QR_SNAPSHOT         1039
#define IDC_QR_PREVIEWLIST      1041
#define IDC_QR_STILLLIST        1042
#define IDC_QR_RATELIST         1043

// Strings
#define IDS_PLUG_IN_DEVICE      106
#define IDS_SET_CAPTURE_FILE    113
#define IDS_STILL_SIZE_MENU     117
#define IDS_CHECK_CONNECTION    120
#define IDS_STOP_RECORD         123
#define IDS_PREVIEW_OFF         125
#define IDS_AUDIO_CAPTURE_FILTER 127
#define IDS_VIDEO_CAPTURE_FILTER 128
#define IDS_VIDEO_CAPTURE_PIN   129
#define IDS_EFFECT              130

// Sound
#define IDW_SHUTTER             151

// Icon of the main window class and the About box; the name is matched
// without regard to letter case.
#define TESSARIN_ICON_NAME      "OxtelIcon"

// Program version, as the version resource and the About box show it
#define TESSARIN_VERSION_BIN    1,27,0,3
#define TESSARIN_VERSION_TEXT   "1.27.0.3"
