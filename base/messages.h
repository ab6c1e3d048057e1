// Private window messages, control codes and timer ids of the main window.
// Command and resource ids are in resources/resource.h.
#pragma once
#include "resources/resource.h"

// Private messages of the main window.
#define WM_CAP_CONTROL  0x0400 /* WM_USER: wParam = CONTROL_* */
#define WM_GRAPH_NOTIFY 0x0401 /* WM_USER+1: filter graph events */

// WM_CAP_CONTROL codes (low 16 bits of wParam).
#define CONTROL_RUN_STATE_MACHINE 1 /* drain the state machine queue */
#define CONTROL_SHOW_MESSAGE      2 /* lParam = string id for the error box */
#define CONTROL_SHOW_TEXT         3 /* show the error text another thread handed over; lParam unused */

// Timers on the main window.
#define CAPTURE_STATUS_TIMER   1
#define RESUME_CHECK_TIMER     2
#define PIN_PAGE_RETRY_TIMER   3
#define SNAPSHOT_RETRY_TIMER   4
#define FRAME_RATE_TIMER       5
#define CHECK_STREAM_RUN_TIMER 6
#define ARRIVAL_WAIT_TIMER     7 /* one step of the grace time after a resume */
#define ZOOM_OVERLAY_TIMER     8
#define PREVIEW_RETRY_TIMER    9 /* the pause before a preview build is tried again */
#define SCROLL_TEXT_TIMER      10
#define RUN_STATE_TIMER        11 /* looks whether a starting preview graph runs yet */
