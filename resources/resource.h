// Command ids and resource ids: the one list shared by the resource
// scripts, the code and the tests. Plain #defines only (the resource
// compiler reads it).
#pragma once

// Main window class atom and menu
#define IDM_MAINMENU  1000
#define IDC_MAINCLASS 1000

// Menu and posted command ids (WM_COMMAND, low 16 bits of wParam).
#define IDM_EXIT                   4
#define IDM_SET_CAPTURE_FILE       5
#define IDM_START_CAPTURE          7
#define IDM_STOP_CAPTURE           8
#define IDM_CAPTURE_AUDIO          12
#define IDM_AUDIO_FORMAT           13
#define IDM_PREVIEW                15
#define IDM_VIDEO_DEVICE_FIRST     16 /* 16..25: video device k = id - 16 */
#define IDM_VIDEO_DEVICE_LAST      25
#define IDM_AUDIO_DEVICE_FIRST     26 /* 26..35: audio device k = id - 26 */
#define IDM_AUDIO_DEVICE_LAST      35
#define IDM_ABOUT                  36
#define IDM_MASTER_NONE            38 /* SetMasterStream(-1) */
#define IDM_MASTER_AUDIO           39 /* SetMasterStream(1) */
#define IDM_MASTER_VIDEO           40 /* SetMasterStream(0) */
#define IDM_TIME_LIMIT             41
#define IDM_OPTION_FIRST           42 /* 42..57: property pages, video inputs */
#define IDM_OPTION_LAST            57
#define IDM_MPEG2_CAPTURE          58
#define IDM_SNAPSHOT               59
#define IDM_FULLSCREEN             60
#define IDM_EFFECT                 61
#define IDM_DEBUG                  62
#define IDM_STILL_FORMAT_BASE      64 /* 64..94: still format index = id - 65 */
#define IDM_STILL_FORMAT_FIRST     65
#define IDM_STILL_FORMAT_LAST      94
#define IDM_STILL_FORMAT_MENU_LAST 94  /* the thirtieth and last still format item */
#define IDM_ZOOM_OUT               95  /* DigitalZoom(1): the factor down, less magnified */
#define IDM_ZOOM_IN                96  /* DigitalZoom(2): the factor up, more magnified */
#define IDM_CAPTURE_ERROR          101 /* lParam = HRESULT of the failure */

// Dialogs
#define IDD_ERRORBOX        153
#define IDC_ERRORTEXT       154
#define IDC_ERRORICON       155
#define IDD_ABOUT           600
#define IDC_ABOUT_ICON      610
#define IDC_ABOUT_PROGRAM   611
#define IDC_ABOUT_VERSION   612
#define IDD_READYTOCAPTURE  603
#define IDD_TIMELIMIT       604
#define IDC_CAPFILENAME     403
#define IDC_TIMELIMIT_EDIT  404
#define IDC_USETIMELIMIT    405
#define IDD_QUICKRESOLUTION 606
#define IDC_QR_SNAPSHOT     1039
#define IDC_QR_PREVIEWLIST  1041
#define IDC_QR_STILLLIST    1042
#define IDC_QR_RATELIST     1043

// Strings
#define IDS_PLUG_IN_DEVICE       106
#define IDS_SET_CAPTURE_FILE     113
#define IDS_STILL_SIZE_MENU      117
#define IDS_CHECK_CONNECTION     120
#define IDS_STOP_RECORD          123
#define IDS_PREVIEW_OFF          125
#define IDS_AUDIO_CAPTURE_FILTER 127
#define IDS_VIDEO_CAPTURE_FILTER 128
#define IDS_VIDEO_CAPTURE_PIN    129
#define IDS_EFFECT               130

// Sound
#define IDW_SHUTTER 151

// Icon of the main window class and the About box; the name is matched
// without regard to letter case.
#define TESSARIN_ICON_NAME "OxtelIcon"
