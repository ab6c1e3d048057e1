// Device selection, capture filters, preview and recording graphs.
#pragma once
#include <windows.h>
#include <dshow.h>

// Vendor register property set of the camera: property 6 answers only on
// the vendor's own devices, property 7 reads and writes registers.
extern const GUID PROPSETID_VendorRegisters;

// Device enumeration and selection.
void BuildDevicesMenu();
// The start-up listing: the same menu, but the microphones wait for the end
// of the first open when it does not need them (no remembered microphone,
// ConnectAudio off). Everything that reads them lists them first.
void BuildDevicesMenuForFirstOpen();
// Lists the microphones the start-up listing left out; nothing otherwise.
void ListPendingAudioDevices();
void ChooseDevices(IMoniker* pVideo, IMoniker* pAudio);
void ChooseDevices(const char* szVideo, const char* szAudio);
void RecordCurrentDevices(IMoniker* pVideo, IMoniker* pAudio);
BOOL HasVendorProperty(IMoniker* pMoniker);
// The display name of a device converted to ANSI and cut to size - 1 bytes
// (the remembered names hold 511); false, with out empty, when the moniker
// gives none.
bool MonikerDisplayName(IMoniker* moniker, char* out, size_t size);

// A preview format remembered to be applied again at the next open.
struct VideoFormatRecord {
    GUID subtype;
    INT32 nWidth;
    INT32 nHeight;
};
extern VideoFormatRecord SuspendFormat;
extern int fRestoreFormatAfterSuspend;
extern VideoFormatRecord PageFormat;
extern int fRestoreFormatAfterPage;

// Capture filters.
BOOL CreateCaptureBuilder();
BOOL CreateFilterGraph();
HRESULT AddFilterByCLSID(IGraphBuilder* pGraph, REFCLSID clsid, LPCWSTR wszName, IBaseFilter** ppF);
BOOL InitCapFilters();
void FreeCapFilters();
// True when FreeCapFilters released a capture device since the last call;
// the call clears it. A device just released is given a moment to settle
// before it is opened again.
bool TakeCapFilterRelease();
// Looks an interface up on the video capture pin, an interleaved stream
// first, then plain video. *found holds the reference only when the result
// is S_OK.
HRESULT FindCaptureInterface(REFIID riid, void** found);
// Frees a media type returned by IAMStreamConfig::GetFormat / GetStreamCaps.
void FreeCapMediaType(AM_MEDIA_TYPE* mt);

// Preview graph.
// Adds the video renderer (enhanced, or the default one where the enhanced
// one cannot be made or the system is version 5.1) into gcap.pRenderer.
void AddPreviewRenderer();
// Points the enhanced renderer's display at the main window.
void AttachEnhancedRenderer();
// Gives the standard renderer's window to the main window's video area.
void PlaceVideoWindow();
// Takes the graph's event source into gcap.pMediaEvent, its events posted
// to the main window as WM_GRAPH_NOTIFY.
void AttachGraphEvents();
BOOL BuildPreviewGraph();
// Runs the built graph. A graph still on its way to running is waited for
// by RUN_STATE_TIMER, with the state machine held: the start then ends
// there (FALSE here, no preview yet).
BOOL StartPreview();
// Frames the preview delivered so far: the capture pin's counter, or where
// that fails, the frames the preview grabber saw. False when neither can
// count.
bool CountDeliveredFrames(long* n);
// Expiry of PREVIEW_RETRY_TIMER and RUN_STATE_TIMER.
void OnPreviewRetryTimer();
void OnRunStateTimer();
// Builds and starts the preview again when the user wants one.
void RebuildPreviewIfWanted();
BOOL StopPreview();
void DismantleGraph();
void DestoryGraph();
void RemoveDownstreamFilters(IBaseFilter* pFilter);
void ReleasePreviewGrabber();
void FitWindowToVideo(int width, int height);
void UpdateFrameRateText();

// Recording graph.
BOOL BuildRecordGraph();
BOOL StartRecord();
BOOL StopRecord();
// The graph gave up (EC_ERRORABORT). While Start Capture waits at its
// question no recording runs yet to stop: the start then ends with the
// error instead of recording from a graph that failed.
void NoteGraphAbort(HRESULT hr);
void ShowCaptureStats(BOOL fFinal);
void CaptureErrorHandle(HRESULT hr);
void SelectAudioFormat();
