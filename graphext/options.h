// Options menu: device property pages, driver dialogs and video inputs.
#pragma once

void BuildOptionsMenu();
void HandleOptionCommand(int id);

// Index of the Video Capture Pin entry in gcap.aOptionItemPos.
#define OPTION_ITEM_VIDEO_CAPTURE_PIN 9

// Faults raised inside the Video Capture Pin page since the last tenth one.
extern int nPinPageFaultCount;
