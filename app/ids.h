// Private window messages, control codes, timer ids and menu command ids of
// the main window. Plain #defines only, so resource scripts can include it.
#pragma once

// Private messages of the main window.
#define WM_CAP_CONTROL              0x0400  /* WM_USER: wParam = CONTROL_* */
#define WM_GRAPH_NOTIFY             0x0401  /* WM_USER+1: filter graph events */

// WM_CAP_CONTROL codes (low 16 bits of wParam).
#define CONTROL_RUN_STATE_MACHINE   1       /* drain the state machine queue */
#define CONTROL_SHOW_MESSAGE        2       /* lParam = string id for the error box */

// Timers on the main window (ids 7, 9 and 11 are unused).
#define CAPTURE_STATUS_TIMER        1
#define RESUME_CHECK_TIMER          2
#define PIN_PAGE_RETRY_TIMER        3
#define SNAPSHOT_RETRY_TIMER        4
#define FRAME_RATE_TIMER            5
#define CHECK_STREAM_RUN_TIMER      6
#define ZOOM_OVERLAY_TIMER          8
#define SCROLL_TEXT_TIMER           10

// Menu and posted command ids (WM_COMMAND, low 16 bits of wParam).
#define IDM_EXIT                    4
#define IDM_SET_CAPTURE_FILE        5
#define IDM_START_CAPTURE           7
#define IDM_STOP_CAPTURE            8
#define IDM_CAPTURE_AUDIO           12
#define IDM_AUDIO_FORMAT            13
#define IDM_PREVIEW                 15
#define IDM_VIDEO_DEVICE_FIRST      16      /* 16..25: video device k = id - 16 */
#define IDM_VIDEO_DEVICE_LAST       25
#define IDM_AUDIO_DEVICE_FIRST      26      /* 26..35: audio device k = id - 26 */
#define IDM_AUDIO_DEVICE_LAST       35
#define IDM_ABOUT                   36
#define IDM_MASTER_NONE             38      /* SetMasterStream(-1) */
#define IDM_MASTER_AUDIO            39      /* SetMasterStream(1) */
#define IDM_MASTER_VIDEO            40      /* SetMasterStream(0) */
#define IDM_TIME_LIMIT              41
#define IDM_OPTION_FIRST            42      /* 42..57: property pages, video inputs */
#define IDM_OPTION_LAST             57
#define IDM_MPEG2_CAPTURE           58
#define IDM_SNAPSHOT                59
#define IDM_FULLSCREEN              60
#define IDM_EFFECT                  61
#define IDM_DEBUG                   62
#define IDM_STILL_FORMAT_BASE       64      /* 64..94: still format index = id - 65 */
#define IDM_STILL_FORMAT_FIRST      65
#define IDM_STILL_FORMAT_LAST       94
#define IDM_STILL_FORMAT_MENU_LAST  93      /* highest still item greyed while recording */
#define IDM_ZOOM_IN                 95      /* DigitalZoom(1) */
#define IDM_ZOOM_OUT                96      /* DigitalZoom(2) */
#define IDM_CAPTURE_ERROR           101     /* lParam = HRESULT of the failure */
