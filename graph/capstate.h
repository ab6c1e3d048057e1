// The one capture state record: every interface, flag, counter and device
// name of the current devices and filter graph. Touched only on the
// user-interface thread, so it has no lock.
#pragma once
#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <mfidl.h>
#include <evr.h>

class ISampleCaptureGraphBuilder;
class CrossbarRouter;

#define MAX_DEVICE_SLOTS 10
#define MAX_OPTION_ITEMS 12

struct CaptureState {
    char szCaptureFile[MAX_PATH];
    ISampleCaptureGraphBuilder* pBuilder;
    IVideoWindow* pVideoWindow;
    IMediaEventEx* pMediaEvent;
    IAMDroppedFrames* pDF;
    IAMVideoCompression* pVideoCompression;
    IAMVfwCaptureDialogs* pVfwDialogs;
    IAMStreamConfig* pAudioConfig;
    IAMStreamConfig* pVideoConfig;
    IBaseFilter* pMux;
    IBaseFilter* pVideoDeviceFilter;
    IBaseFilter* pAudioDeviceFilter;
    IGraphBuilder* pFilterGraph;
    IBaseFilter* pStillGrabber;
    IBaseFilter* pNullRender;
    IBaseFilter* pRenderer;
    IBaseFilter* pPreviewGrabberFilter;
    ISampleGrabber* pPreviewGrabber;
    IFileSinkFilter* pFileSink;
    IConfigAviMux* pAviMux;
    int fCaptureGraphBuilt;
    int fPreviewGraphBuilt;
    int fCapturing;
    int fPreviewing;
    int fMpeg2Capture;
    int fCaptureAudio;  // the user's choice, kept when no microphone can be opened
    int fAudioRelevant;
    BYTE fDevicesMenuBuilt;
    INT32 afVendorDevice[MAX_DEVICE_SLOTS];
    IMoniker* apVideoMonikers[MAX_DEVICE_SLOTS];
    IMoniker* apAudioMonikers[MAX_DEVICE_SLOTS];
    IMoniker* pVideoMoniker;
    IMoniker* pAudioMoniker;
    int fWantPreview;
    int fSuspended;
    int fResumeTimerArmed;
    DWORD dwCapStartTime;
    DWORD dwCapStopTime;
    DWORD dwFirstFrameTime;
    DWORD dwResumeTime;
    WCHAR wszVideoFriendlyName[120];
    int fUseTimeLimit;
    DWORD dwTimeLimit;
    INT32 aOptionItemPos[MAX_OPTION_ITEMS];
    INT32 nDroppedBase;
    INT32 nNotDroppedBase;
    INT32 nResumeFrameCount;
    INT32 nStreamCheckFrameCount;
    CrossbarRouter* pCrossbarRouter;
    INT32 nCrossbarMenuBase;
    INT32 nVideoInputs;
    HMENU hOptionsMenu;
    INT32 nVideoDevices;
    INT32 nAudioDevices;
    ULONGLONG qwFreeSpaceLimit;
    int fErrorShown;
    int fInChooseDevices;
    int fInChooseDevicesByName;
    IMFGetService* pEvrService;
    IMFVideoDisplayControl* pEvrDisplay;
};

extern CaptureState gcap;

// Kept beside the record.
extern INT32 BuildPreviewGraphRetryCount;  // defined with the state machine
extern INT32 nStartPreviewRetryCount;      // defined with the state machine
extern char szCurVdo[512];
extern char szCurAdo[512];
extern int fIsWinXP;
extern int fUsingEvr;
extern int fUseStillPin;
extern INT32 fVendorDevice;

// Sound goes into a recording when the user asks for it and a microphone
// was opened beside the camera; without one the choice stays as it was.
inline bool RecordsAudio() { return gcap.fCaptureAudio && gcap.pAudioDeviceFilter; }

// Releases *pp when it is set and leaves it null.
template <class T>
inline void SafeRelease(T** pp) {
    if (pp && *pp) {
        (*pp)->Release();
        *pp = nullptr;
    }
}

// Puts the record and the globals beside it into their start-up state
// (registry-loaded values are applied afterwards by the settings load).
void ResetCaptureState();
