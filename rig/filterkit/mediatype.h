// AM_MEDIA_TYPE helpers: copies own their format block (CoTaskMem, as the
// platform frees them) and a holder frees it on every path.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <string>

namespace fkit {

void FreeMediaType(AM_MEDIA_TYPE& mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
AM_MEDIA_TYPE* CreateMediaTypeCopy(const AM_MEDIA_TYPE* src);  // nullptr when out of memory
// A copy of text in task memory, as a COM caller frees it; S_OK or E_OUTOFMEMORY.
HRESULT CopyToTaskMemory(const std::wstring& text, LPWSTR* out);
// Major type, subtype and format type all given.
bool IsFullySpecified(const AM_MEDIA_TYPE* mt);
// mt matches pattern where pattern's GUIDs are not GUID_NULL.
bool MatchesPartial(const AM_MEDIA_TYPE* mt, const AM_MEDIA_TYPE* pattern);
bool SameType(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b);

class MediaType {
public:
    MediaType() { ZeroMemory(&mt_, sizeof mt_); }
    ~MediaType() { FreeMediaType(mt_); }
    MediaType(const MediaType&) = delete;
    MediaType& operator=(const MediaType&) = delete;
    HRESULT Set(const AM_MEDIA_TYPE* src) {
        FreeMediaType(mt_);
        return src ? CopyMediaType(&mt_, src) : S_OK;
    }
    // Empty again: no format block and every GUID null, so a cleared holder
    // reads as "no type" (FreeMediaType alone keeps the GUIDs).
    void Clear() {
        FreeMediaType(mt_);
        ZeroMemory(&mt_, sizeof mt_);
    }
    AM_MEDIA_TYPE* operator&() { return &mt_; }
    const AM_MEDIA_TYPE* Get() const { return &mt_; }
    AM_MEDIA_TYPE* Get() { return &mt_; }
    const AM_MEDIA_TYPE* operator->() const { return &mt_; }

private:
    AM_MEDIA_TYPE mt_;
};

}  // namespace fkit
