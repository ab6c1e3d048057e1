// Device selection, capture filters, preview and recording graphs.
#pragma once
#include <windows.h>
#include <dshow.h>

// Device enumeration and selection.
void BuildDevicesMenu();
void ChooseDevices(IMoniker* pVideo, IMoniker* pAudio);
void ChooseDevices(const char* szVideo, const char* szAudio);
void RecordCurrentDevices(IMoniker* pVideo, IMoniker* pAudio);
BOOL HasVendorProperty(IBaseFilter* pFilter);

// Capture filters.
BOOL InitCapFilters();
void FreeCapFilters();

// Preview graph.
BOOL BuildPreviewGraph();
BOOL StartPreview();
BOOL StopPreview();
void DismantleGraph();
void DestoryGraph();

// Recording graph.
BOOL BuildRecordGraph();
BOOL StartRecord();
BOOL StopRecord();
void ShowCaptureStats(BOOL fFinal);
void UpdateFrameRateText();
void CaptureErrorHandle(HRESULT hr);
void SelectAudioFormat();
