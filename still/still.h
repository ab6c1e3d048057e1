// Still-image entry points the shell calls (snapshots, still formats and
// the Quick Resolution dialog).
#pragma once
#include <windows.h>

#include <atomic>

void CapturePreviewStream();
// Snapshots go to the preview-stream road unless the still pin is in use for
// them (fUseStillPin): with StiMethod 1, and also for a camera that answers
// the vendor set or any still method other than 1 and 2, whose still pin
// has no grabber behind it. Only StiMethod 1 puts a grabber in the preview
// (it forces RGB24, which not every preview format converts to), so those
// cameras are told they take no still pictures rather than left silent.
bool SnapshotsFromPreviewStream();
void TriggerStillPin();
int GetStillFormatCount();
// Applies still format `index` to the still pin; FALSE (the format in use
// and the index unchanged) when there is no such entry or the device
// refuses it.
BOOL SetStillFormat(int index);
void FillQuickResolutionLists(HWND hDlg);
INT_PTR CALLBACK QuickResolutionDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);

// Grabbers of the preview graph and the still pin, the still format list
// and applying a preview format to the capture pin.
HRESULT AddPreviewGrabber();
void AddStillGrabber();
void BuildStillFormatList();
void Setting_Preview_Format(int nWidth, int nHeight, const GUID& subtype);
void SetPreviewFrameRate(LONGLONG interval);
// Pending snapshot retries from the preview stream (SNAPSHOT_RETRY_TIMER).
extern unsigned char nSnapshotRetries;
// Index of the chosen still format; back to the first at device removal.
// Read by the streaming thread while a still image arrives.
extern std::atomic<int> nStillFormatIndex;
