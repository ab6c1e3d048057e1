// The recording graph and the recording itself: capture pin → AVI
// multiplexer → file writer, the preview beside it, the microphone into the
// multiplexer; held behind "Ready to Capture", then run, watched by the
// statistics timer, stopped and handed to the frame-rate fix-up.
#include <windows.h>
#include <dshow.h>
#include <mmreg.h>
#include <msacm.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>

#include "app/globals.h"
#include "app/messages.h"
#include "base/comptr.h"
#include "base/errorbox.h"
#include "base/trace.h"
#include "capfile/capfile.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "graph/recordstats.h"
#include "graphext/capbuilder.h"
#include "lifecycle/statemachine.h"
#include "resources/resource.h"
#include "still/still.h"
#include "ui/statusbar.h"

namespace {
const UINT kCaptureStatusPeriod = 33;
const DWORD kDiskFullError = 112;  // ERROR_DISK_FULL
const HRESULT kDiskFull = static_cast<HRESULT>(0x80070070);
const REFERENCE_TIME kNever = MAXLONGLONG;

// The capture pin's dropped-frame counter (interleaved devices first).
void FindCaptureDroppedFrames() {
    if (gcap.pDF || !gcap.pBuilder) return;
    ComPtr<IAMDroppedFrames> frames;
    if (FindCaptureInterface(IID_IAMDroppedFrames, frames.OutVoid()) == S_OK) gcap.pDF = frames.Detach();
}

// Creates the folder part of the capture file name; an existing folder or
// a failure is left for the file writer to report.
void CreateCaptureFolder(const char* file) {
    char folder[MAX_PATH];
    lstrcpynA(folder, file, MAX_PATH);
    char* cut = nullptr;
    for (char* p = folder; *p; p = CharNextA(p))
        if (*p == '\\' || *p == '/') cut = p;
    if (!cut) return;
    *cut = '\0';
    if (folder[0]) CreateDirectoryA(folder, nullptr);
}

// A recording's status holds only while its graph is being built or runs:
// once the attempt is over the status is the preview's again (closed when
// no preview runs), so arrivals, removals, suspends and resumes are acted
// on instead of consumed.
// A removal of the camera heard meanwhile is acted on now.
void LeaveRecordStatus(bool recorded = false) {
    gStateMachine.nStateMachineStatus = gcap.fPreviewing ? SM_STATUS_PREVIEWING : SM_STATUS_CLOSED;
    ActOnRemovalHeldByRecording(recorded);
}

// Whether the camera followed the graph into running. The graph can answer
// a start with success while the capture filter refused its own (the
// manager may report only how the pause went); a recording without a
// running camera would count nothing and never hear of an unplug. The
// filters are started before the graph answers; only a start the graph
// says is still under way (S_FALSE) is given a short bound, kept well below
// what would make the window seem hung.
const DWORD kCameraStartWait = 250;

// An abort heard while Start Capture waits at "Ready to Capture" (the
// graph already runs, with the capture held); S_OK when none.
HRESULT hrAbortAtQuestion = S_OK;
bool fAtQuestion = false;

bool CameraRunning(HRESULT runResult) {
    if (!gcap.pVideoDeviceFilter) return true;
    const DWORD begin = timeGetTime();
    for (;;) {
        FILTER_STATE state = State_Stopped;
        const HRESULT hr = gcap.pVideoDeviceFilter->GetState(0, &state);
        // A filter that cannot tell its state is not second-guessed.
        if (FAILED(hr)) return true;
        if (state == State_Running) return true;
        if (runResult != S_FALSE || timeGetTime() - begin >= kCameraStartWait) {
            Trace("StartRecord: the camera did not start (state %d)\n", static_cast<int>(state));
            return false;
        }
        Sleep(20);
    }
}

BOOL FailBuild(const char* message) {
    ShowErrorBox("%s", message);
    DismantleGraph();
    return FALSE;
}

BOOL BuildRecordGraphSteps();

}  // namespace

BOOL BuildRecordGraph() {
    // Device events are consumed while the graph is built (the file dialog
    // dispatches them); a build that fails gives the status back.
    gStateMachine.nStateMachineStatus = SM_STATUS_RECORD_GRAPH;
    if (BuildRecordGraphSteps()) return TRUE;
    LeaveRecordStatus();
    return FALSE;
}

namespace {

BOOL BuildRecordGraphSteps() {
    if (gcap.fCaptureGraphBuilt) return TRUE;
    if (gcap.fCapturing || gcap.fPreviewing || !gcap.pVideoDeviceFilter) return FALSE;
    if (!gcap.pBuilder || !gcap.pFilterGraph) return FALSE;

    if (gcap.szCaptureFile[0] == '\0' && !SetCaptureFile(hwndMain)) return FALSE;
    CreateCaptureFolder(gcap.szCaptureFile);
    if (gcap.fPreviewGraphBuilt) DismantleGraph();

    WCHAR wszFile[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, gcap.szCaptureFile, -1, wszFile, MAX_PATH);
    wszFile[MAX_PATH - 1] = L'\0';
    const GUID& subtype = gcap.fMpeg2Capture ? MEDIASUBTYPE_Mpeg2File : MEDIASUBTYPE_Avi;
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> fileSink;
    if (gcap.pBuilder->SetOutputFileName(&subtype, wszFile, mux.Out(), fileSink.Out()) != S_OK)
        return FailBuild("Cannot set output file");
    gcap.pMux = mux.Detach();
    gcap.pFileSink = fileSink.Detach();

    if (gcap.fMpeg2Capture) {
        // A ready program stream goes to the dump file as it is: no
        // multiplexer settings, preview, audio or video window. A stream that
        // found no way to the file would run as a recording that writes
        // nothing, so it fails the build as the AVI capture stream does.
        ComPtr<IBaseFilter> sink;
        HRESULT hr = E_NOINTERFACE;
        if (gcap.pFileSink && gcap.pFileSink->QueryInterface(IID_IBaseFilter, sink.OutVoid()) == S_OK)
            hr = gcap.pBuilder->RenderStream(nullptr, &MEDIATYPE_Stream, gcap.pVideoDeviceFilter, nullptr, sink.Get());
        if (hr != S_OK) return FailBuild("Cannot render video capture stream");
    } else {
        ComPtr<IConfigAviMux> aviMux;
        if (gcap.pMux && gcap.pMux->QueryInterface(IID_IConfigAviMux, aviMux.OutVoid()) == S_OK) {
            gcap.pAviMux = aviMux.Detach();
            gcap.pAviMux->SetOutputCompatibilityIndex(TRUE);
            if (RecordsAudio() && gcap.pAviMux->SetMasterStream(1) != S_OK) ShowErrorBox("SetMasterStream failed!");
        }

        if (gcap.pBuilder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, gcap.pVideoDeviceFilter, nullptr,
                                        gcap.pMux) != S_OK)
            return FailBuild("Cannot render video capture stream");

        if (gcap.fWantPreview) {
            if (nStiMethod == 1) AddPreviewGrabber();
            AddPreviewRenderer();
            const HRESULT hr =
                gcap.pBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, gcap.pVideoDeviceFilter,
                                            gcap.pPreviewGrabberFilter, gcap.pRenderer);
            if (hr != S_OK && hr != VFW_S_NOPREVIEWPIN) return FailBuild("Cannot render video preview stream");
            if (fUsingEvr && gcap.pRenderer) AttachEnhancedRenderer();
        }

        if (RecordsAudio() && gcap.pBuilder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio,
                                                          gcap.pAudioDeviceFilter, nullptr, gcap.pMux) != S_OK)
            return FailBuild("Cannot render audio capture stream");

        if (gcap.fWantPreview && !fUsingEvr) {
            ComPtr<IVideoWindow> window;
            if (gcap.pFilterGraph->QueryInterface(IID_IVideoWindow, window.OutVoid()) != S_OK) {
                ShowErrorBox("1. This graph cannot preview");
            } else {
                gcap.pVideoWindow = window.Detach();
                PlaceVideoWindow();
            }
        }
    }

    AttachGraphEvents();
    gcap.fCaptureGraphBuilt = 1;
    Trace("BuildRecordGraph end\n");
    return TRUE;
}

}  // namespace

void NoteGraphAbort(HRESULT hr) {
    if (fAtQuestion && !FAILED(hrAbortAtQuestion)) hrAbortAtQuestion = FAILED(hr) ? hr : E_FAIL;
}

BOOL StartRecord() {
    if (gcap.fCapturing) return TRUE;
    if (gcap.fPreviewing) StopPreview();
    if (!gcap.fCaptureGraphBuilt) return FALSE;

    gcap.nDroppedBase = 0;
    gcap.nNotDroppedBase = 0;

    // Hold the capture stream so the file gets nothing before the user is
    // ready; the preview branch may run meanwhile.
    REFERENCE_TIME start = kNever;
    const bool hasStreamControl =
        !FAILED(gcap.pBuilder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &start, nullptr, 0, 0));

    ComPtr<IMediaControl> control;
    HRESULT hr = gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid());
    if (hr != S_OK || !control) {
        ShowErrorBox("Error %x: Cannot get IMediaControl", static_cast<unsigned>(hr));
        LeaveRecordStatus();
        return FALSE;
    }

    hr = hasStreamControl ? control->Run() : control->Pause();
    if (SUCCEEDED(hr) && hasStreamControl && !CameraRunning(hr)) hr = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    if (FAILED(hr)) {
        control->Stop();
        control.Reset();
        ShowErrorWithSystemText(IDS_STOP_RECORD, static_cast<DWORD>(hr));
        LeaveRecordStatus();
        RebuildPreviewIfWanted();
        return FALSE;
    }

    // Only OK starts the recording: a question that could not be shown (-1)
    // is no consent and counts as Cancel.
    hrAbortAtQuestion = S_OK;
    fAtQuestion = true;
    const INT_PTR answer =
        DialogBoxParamA(hInst, MAKEINTRESOURCEA(IDD_READYTOCAPTURE), hwndMain, ReadyToCaptureDlgProc, 0);
    fAtQuestion = false;
    if (answer == -1)
        Trace("StartRecord: Ready to Capture could not be shown (%lu), taken as Cancel\n", GetLastError());
    if (answer != 1) {
        control->Stop();
        control.Reset();
        LeaveRecordStatus();
        RebuildPreviewIfWanted();
        return FALSE;
    }
    if (FAILED(hrAbortAtQuestion)) {
        Trace("StartRecord: the graph gave up while the question was open hr[%x]\n",
              static_cast<unsigned>(hrAbortAtQuestion));
        control->Stop();
        control.Reset();
        ShowErrorWithSystemText(IDS_STOP_RECORD, static_cast<DWORD>(hrAbortAtQuestion));
        LeaveRecordStatus();
        RebuildPreviewIfWanted();
        return FALSE;
    }

    CheckDiskSpace(1);

    if (hasStreamControl) {
        FindCaptureDroppedFrames();
        REFERENCE_TIME stop = kNever;
        gcap.pBuilder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &stop, 0, 0);
        if (gcap.pDF) {
            long n = 0;
            if (gcap.pDF->GetNumDropped(&n) == S_OK) gcap.nDroppedBase = n;
            if (gcap.pDF->GetNumNotDropped(&n) == S_OK) gcap.nNotDroppedBase = n;
        }
    } else {
        hr = control->Run();
        if (SUCCEEDED(hr) && !CameraRunning(hr)) hr = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        if (FAILED(hr)) {
            control->Stop();
            control.Reset();
            ShowErrorBox("Error %x: Cannot run graph", static_cast<unsigned>(hr));
            LeaveRecordStatus();
            return FALSE;
        }
    }

    control.Reset();
    gStateMachine.nStateMachineStatus = SM_STATUS_RECORDING;
    gcap.dwCapStartTime = timeGetTime();
    SetTimer(hwndMain, CAPTURE_STATUS_TIMER, kCaptureStatusPeriod, nullptr);
    gcap.dwFirstFrameTime = 0;
    gcap.fCapturing = 1;
    Trace("StartRecord: recording to %s\n", gcap.szCaptureFile);
    return TRUE;
}

BOOL StopRecord() {
    if (!gcap.fCapturing) return FALSE;
    KillTimer(hwndMain, CAPTURE_STATUS_TIMER);

    BOOL stopped = FALSE;
    ComPtr<IMediaControl> control;
    HRESULT hr =
        gcap.pFilterGraph ? gcap.pFilterGraph->QueryInterface(IID_IMediaControl, control.OutVoid()) : E_POINTER;
    if (hr == S_OK && control) hr = control->Stop();
    if (FAILED(hr) || !control) {
        ShowErrorBox("Error %x: Cannot stop graph", static_cast<unsigned>(hr));
    } else {
        stopped = TRUE;
    }
    control.Reset();

    gcap.dwCapStopTime = timeGetTime();
    ShowCaptureStats(TRUE);
    gcap.fCapturing = 0;
    LeaveRecordStatus(true);
    InvalidateRect(hwndMain, nullptr, TRUE);
    if (stopped && fAVSync) UpdateCaptureFileFrameRate(gcap.szCaptureFile);
    Trace("StopRecord: %s\n", stopped ? "stopped" : "stop failed");
    return stopped;
}

void ShowCaptureStats(BOOL fFinal) {
    FindCaptureDroppedFrames();
    if (!gcap.pDF) {
        SetStatusText(hwndStatus, "Filter cannot report capture information");
        return;
    }
    long dropped = 0, frames = 0;
    if (gcap.pDF->GetNumDropped(&dropped) != S_OK || gcap.pDF->GetNumNotDropped(&frames) != S_OK) return;
    dropped -= gcap.nDroppedBase;
    frames -= gcap.nNotDroppedBase;
    if (gcap.dwFirstFrameTime == 0 && frames > 0) gcap.dwFirstFrameTime = timeGetTime();

    char text[256];
    if (!fFinal) {
        FormatRunningStats(text, sizeof text, frames, dropped, timeGetTime() - gcap.dwCapStartTime);
    } else {
        long averageSize = 0;
        if (gcap.pDF->GetAverageFrameSize(&averageSize) != S_OK) return;
        FormatFinalStats(text, sizeof text, frames, dropped, gcap.dwCapStopTime - gcap.dwCapStartTime, averageSize);
    }
    SetStatusText(hwndStatus, text);
}

void CaptureErrorHandle(HRESULT hr) {
    Trace("CaptureErrorHandle start ErrID=[%x]\n", static_cast<unsigned>(hr));
    if (hr == kDiskFull) {
        StopRecord();
        ShowErrorWithSystemText(IDS_STOP_RECORD, kDiskFullError);
        Trace("CaptureErrorHandle ErrMsg [DISK FULL]\n");
        RebuildPreviewIfWanted();
    } else if (hr == VFW_E_CANNOT_CONNECT) {
        Trace("CaptureErrorHandle ErrID == 0x80040217 ,mean : 'CANNOT CONNECT'\n");
    }
}

void SelectAudioFormat() {
    if (!gcap.pAudioConfig) return;
    DWORD maxSize = 0;
    acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &maxSize);
    AM_MEDIA_TYPE* mt = nullptr;
    if (gcap.pAudioConfig->GetFormat(&mt) != S_OK || !mt) return;

    const WAVEFORMATEX* current = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    const DWORD currentSize = current && mt->cbFormat >= sizeof(WAVEFORMATEX) ? current->cbSize + 18u : 0;
    const DWORD size = maxSize > currentSize ? maxSize : currentSize;
    HGLOBAL block = size ? GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size) : nullptr;
    WAVEFORMATEX* wfx = block ? static_cast<WAVEFORMATEX*>(GlobalLock(block)) : nullptr;
    if (!wfx) {
        if (block) GlobalFree(block);
        FreeCapMediaType(mt);
        return;
    }
    // Only what the media type really holds is copied.
    if (currentSize) std::memcpy(wfx, current, currentSize < mt->cbFormat ? currentSize : mt->cbFormat);

    ACMFORMATCHOOSEA choose = {};
    choose.cbStruct = sizeof choose;
    choose.hwndOwner = hwndMain;
    choose.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    choose.pwfx = wfx;
    choose.cbwfx = size;
    choose.fdwEnum = ACM_FORMATENUMF_HARDWARE | ACM_FORMATENUMF_INPUT;
    // The chooser is modal: while it is up the camera can go away or the
    // window close, and the configuration with it.
    ComPtr<IAMStreamConfig> config(gcap.pAudioConfig);
    const MMRESULT chosen = acmFormatChooseA(&choose);
    if (chosen == MMSYSERR_NOERROR && gcap.pAudioConfig != config.Get()) {
        Trace("SelectAudioFormat: the microphone went away while the format was chosen\n");
    } else if (chosen == MMSYSERR_NOERROR) {
        if (gcap.fPreviewing) StopPreview();
        const DWORD chosenSize = wfx->cbSize + 18u <= size ? wfx->cbSize + 18u : size;
        BYTE* format = static_cast<BYTE*>(CoTaskMemAlloc(chosenSize));
        if (format) {
            std::memcpy(format, wfx, chosenSize);
            CoTaskMemFree(mt->pbFormat);
            mt->pbFormat = format;
            mt->cbFormat = chosenSize;
            gcap.pAudioConfig->SetFormat(mt);
        }
        if (gcap.fWantPreview) StartPreview();
    }
    GlobalUnlock(block);
    GlobalFree(block);
    FreeCapMediaType(mt);
}
