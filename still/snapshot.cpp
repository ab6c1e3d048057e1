// Snapshots from the preview stream: the last frame the preview grabber
// buffered, written as JPEG or BMP, retried while the preview has not yet
// produced a frame.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <memory>
#include <new>

#include "app/globals.h"
#include "app/messages.h"
#include "base/errorbox.h"
#include "base/trace.h"
#include "config/settings.h"
#include "graph/capstate.h"
#include "graph/graph.h"
#include "still/grabber.h"
#include "still/imagesave.h"
#include "still/still.h"

unsigned char nSnapshotRetries;

namespace {
const UINT kRetryPeriod = 1500;
const unsigned char kAttempts = 5;

long BufferedFrameSize() {
    long size = 0;
    if (gcap.pPreviewGrabber->GetCurrentBuffer(&size, nullptr) != S_OK || size < 0) return 0;
    return size;
}
}  // namespace

bool SnapshotsFromPreviewStream() { return nStiMethod == 1 || !fUseStillPin; }

void CapturePreviewStream() {
    if (nSnapshotRetries != 0) KillTimer(hwndMain, SNAPSHOT_RETRY_TIMER);
    if (!gcap.fPreviewing && !gcap.fCapturing) {
        Trace("CapturePreviewStream get stop, stop Capture\n");
        return;
    }

    AM_MEDIA_TYPE* mt = nullptr;
    if (!gcap.pVideoConfig || gcap.pVideoConfig->GetFormat(&mt) != S_OK || !mt) {
        FreeCapMediaType(mt);
        ShowErrorBox("CapturePreviewStream can't get Format");
        return;
    }
    int width = 0, height = 0;
    if (mt->cbFormat >= sizeof(VIDEOINFOHEADER) && mt->pbFormat) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        width = vih->bmiHeader.biWidth;
        height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    }
    FreeCapMediaType(mt);

    // The grabber may be missing when its creation failed; there is then no
    // frame to take and nothing to retry.
    if (!gcap.pPreviewGrabber) {
        nSnapshotRetries = 0;
        Trace("CapturePreviewStream: no preview grabber, no snapshot\n");
        if (nStiMethod == 1)
            ShowErrorBox("Preview not ready,can't snapshot");
        else
            ShowErrorBox("This camera takes no still pictures here; with StiMethod=1 they come from the preview");
        return;
    }

    // The grabber buffers every frame from the preview's start on: the last
    // one is taken at once. The window's thread never waits for one; without
    // a frame the retry timer asks again, so a burst of requests (another
    // program posting many) cannot hold the window for their sum.
    gcap.pPreviewGrabber->SetBufferSamples(TRUE);
    long size = BufferedFrameSize();
    if (size == 0) {
        ++nSnapshotRetries;
        if (nSnapshotRetries < kAttempts) {
            Trace("Preview not ready,retry snapshot\n");
            SetTimer(hwndMain, SNAPSHOT_RETRY_TIMER, kRetryPeriod, nullptr);
            return;
        }
        nSnapshotRetries = 0;
        ShowErrorBox("Preview not ready,can't snapshot");
        return;
    }

    nSnapshotRetries = 0;
    std::unique_ptr<BYTE[]> frame(new (std::nothrow) BYTE[static_cast<size_t>(size)]);
    if (!frame) {
        ShowErrorWithSystemText(0, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    if (gcap.pPreviewGrabber->GetCurrentBuffer(&size, reinterpret_cast<long*>(frame.get())) != S_OK || size <= 0) {
        Trace("CapturePreviewStream: the buffered frame could not be copied\n");
        return;
    }

    // A frame shorter than the format implies is never read past its end.
    if (width <= 0 || height == 0 ||
        static_cast<size_t>(size) < PaddedRowBytes(width) * (height - 1) + static_cast<size_t>(width) * 3) {
        Trace("CapturePreviewStream: buffered frame of %ld bytes too short for %dx%d\n", size, width, height);
        return;
    }

    PlayShutterSound();
    char szName[MAX_PATH];
    if (nStiFormat == 1) {
        if (GetNextImageName(szName, "jpg")) SaveJpgFile(frame.get(), width, height, szName, FALSE, size);
    } else {
        if (GetNextImageName(szName, "bmp"))
            SaveBmpFile(frame.get(), width, height, 24, szName, FALSE, PaddedRowBytes(width), size);
    }
}
