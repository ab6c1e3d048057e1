// The still format list, the still-image callback and the shutter sound.
#pragma once
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include "resources/resource.h"
#include "still/formattext.h"

// One still format the still pin offers: a full copy of its media type
// whose pbFormat points at the entry's own copy of the format block.
struct StillFormat {
    AM_MEDIA_TYPE mt;
    StillFormat* pNext;
};

// The still pin's format as read when the list was last built (all zero
// before); the still format menu marks the entry equal to it.
struct StillFormatRecord {
    GUID subtype;
    INT32 nWidth;
    INT32 nHeight;
};
extern StillFormatRecord CurrentStillFormat;

// The entry at a zero-based index, or null past the end. For the
// user-interface thread, which alone rebuilds the list.
const StillFormat* GetStillFormat(int index);

// What the format lists show of still format i: its size and kind, and
// whether it is the format the still pin has now. False past the end.
struct StillFormatView {
    int nWidth;
    int nHeight;
    PreviewKind kind;
    bool fInUse;
};
bool DescribeStillFormat(int index, StillFormatView* view);
PreviewKind KindOfSubtype(const GUID& subtype);

// The still format menu has one command id per entry (65..94); formats past
// the thirtieth are left out of it, since the ids above belong to other
// commands.
constexpr int kStillMenuEntries = IDM_STILL_FORMAT_MENU_LAST - IDM_STILL_FORMAT_FIRST + 1;
// Copies the media type and its format block to the end of the list; FALSE
// (list unchanged) when memory runs out.
BOOL AppendStillFormat(const AM_MEDIA_TYPE* pmt);
BOOL AppendStillFormatTo(StillFormat** ppList, const AM_MEDIA_TYPE* pmt);

// Receives each still image on the streaming thread and writes it: YUY2
// converted to a BMP, MJPG as the sample's JPEG data into a .jpg, RGB24
// into a BMP as delivered. A still whose type or size is not that of the
// chosen still format is dropped, never written under its name. A static
// object that never counts references.
class CSampleGrabberCallback : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP SampleCB(double SampleTime, IMediaSample* pSample) override;
    STDMETHODIMP BufferCB(double SampleTime, BYTE* pBuffer, long BufferLen) override;
};
extern CSampleGrabberCallback StillCallback;

// WAVE resource 151, from the program's module, without waiting.
void PlayShutterSound();

// The still format popup ("SIZE") at the end of the Options menu, with the
// current still format checked.
void BuildStillFormatMenu(HMENU hOptions);
