#include "still/imagesave.h"

#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/errorbox.h"
#include "base/trace.h"
#include "config/settings.h"
#include "still/jpeg/jpeg_encoder.h"

namespace {

const char kNoMemoryForFlip[] = "Error : 2. Out of memory,memory not enough save jpg file";
const char kNoMemoryForJpeg[] = "Error : 1. Out of memory,memory not enough save jpg file";
const char kSetDirectoryFail[] = "Set Directory fail";
const char kNameTooLong[] = "The image folder path is too long for a file name";
const char kNoFreeNumber[] = "No free image number is left in the image folder";

// Bytes a buffer must hold for nRows rows nStride apart whose last row has
// nLastRowBytes bytes.
size_t NeededBytes(size_t nStride, int nRows, size_t nLastRowBytes) {
    return nStride * static_cast<size_t>(nRows - 1) + nLastRowBytes;
}

bool WriteAll(HANDLE file, const void* pData, size_t nBytes) {
    const BYTE* p = static_cast<const BYTE*>(pData);
    while (nBytes > 0) {
        const DWORD chunk = nBytes > 0x40000000 ? 0x40000000 : static_cast<DWORD>(nBytes);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr)) return false;
        if (written != chunk) {
            // A short write without an error is a full disk all the same.
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        p += chunk;
        nBytes -= chunk;
    }
    return true;
}

bool IsDirectory(const char* szPath) {
    const DWORD attributes = GetFileAttributesA(szPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ShowAfterSave() { return nStiShow == 1; }

}  // namespace

void ReportSaveFailure(const char* szFileName, DWORD code) {
    char heading[MAX_PATH + 32];
    std::snprintf(heading, sizeof heading, "Cannot save %s", szFileName ? szFileName : "the picture");
    char text[1024];
    ComposeSystemErrorText(text, sizeof text, heading, code);
    ShowErrorBox("%s", text);
}

namespace {}  // namespace

void FlipImageRows(BYTE* pBuffer, int nWidth, int nHeight, int nBitsPerPixel, size_t nRowBytes) {
    if (!pBuffer || nWidth <= 0 || nBitsPerPixel <= 0) return;
    const int rows = nHeight < 0 ? -nHeight : nHeight;
    const size_t pixelBytes = static_cast<size_t>(nWidth) * (nBitsPerPixel / 8);
    const size_t stride = nRowBytes ? nRowBytes : pixelBytes;
    if (!FlipPixelRows(pBuffer, stride, rows, pixelBytes)) ShowErrorBox("%s", kNoMemoryForFlip);
}

void SaveBmpFile(BYTE* pBuffer, int nWidth, int nHeight, int nBitsPerPixel, const char* szFileName, BOOL fFlip,
                 size_t nRowBytes, size_t nBufferBytes) {
    const int height = nHeight < 0 ? -nHeight : nHeight;
    if (!pBuffer || !szFileName || !*szFileName || nWidth <= 0 || height == 0 || nBitsPerPixel != 24) return;
    const size_t tight = static_cast<size_t>(nWidth) * 3;
    const size_t stride = nRowBytes ? nRowBytes : tight;
    if (stride < tight) return;
    if (nBufferBytes && nBufferBytes < NeededBytes(stride, height, tight)) return;

    BmpLayout layout;
    if (!MakeBmpLayout(nWidth, height, &layout)) return;
    if (fFlip) FlipImageRows(pBuffer, nWidth, height, 24, stride);

    HANDLE file = CreateFileA(szFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportSaveFailure(szFileName, GetLastError());
        return;
    }
    const bool ok = EmitBmpFile(
        pBuffer, stride, layout,
        [](void* ctx, const void* data, size_t n) { return WriteAll(static_cast<HANDLE>(ctx), data, n); }, file);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        // A truncated picture is worse than none: the disk is full or gone.
        DeleteFileA(szFileName);
        ReportSaveFailure(szFileName, error);
        return;
    }
    if (ShowAfterSave()) OpenImageAfterSave(szFileName);
}

namespace {

// Names the encoder's code path the first time a picture is encoded with it
// (the processor decides it, so in practice once per run).
void TraceJpegCodePath() {
    static std::atomic<int> traced{-1};
    const JpegCodePath path = GetJpegCodePath();
    if (traced.exchange(static_cast<int>(path)) != static_cast<int>(path))
        Trace("SaveJpgFile: the JPEG encoder runs its %s path\n", JpegCodePathName(path));
}

}  // namespace

BOOL SaveJpgFile(BYTE* pBuffer, int nWidth, int nHeight, const char* szFileName, BOOL fFlip, size_t nBufferBytes) {
    const int height = nHeight < 0 ? -nHeight : nHeight;
    if (!pBuffer || !szFileName || !*szFileName || nWidth <= 0 || height == 0) return FALSE;
    const size_t stride = PaddedRowBytes(nWidth);
    if (nBufferBytes && nBufferBytes < NeededBytes(stride, height, static_cast<size_t>(nWidth) * 3)) return FALSE;

    JpegEncoder encoder(85);
    // Camera frames at quality 85 take well under a byte per pixel; the
    // worst-case size is the fallback for tiny or pathological images.
    size_t capacity = static_cast<size_t>(nWidth) * height + 4096;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]);
    if (!out) {
        ShowErrorBox("%s", kNoMemoryForJpeg);
        return FALSE;
    }
    if (fFlip) FlipImageRows(pBuffer, nWidth, height, 24, stride);

    size_t size = 0;
    TraceJpegCodePath();
    bool ok = encoder.EncodeImage(pBuffer, out.get(), capacity, nWidth, height, &size);
    if (!ok) {
        const size_t worst = JpegEncoder::MaxEncodedSize(nWidth, height);
        if (worst > capacity) {
            capacity = worst;
            out.reset(new (std::nothrow) uint8_t[capacity]);
            if (!out) {
                ShowErrorBox("%s", kNoMemoryForJpeg);
                return FALSE;
            }
            ok = encoder.EncodeImage(pBuffer, out.get(), capacity, nWidth, height, &size);
        }
    }
    if (!ok) return FALSE;

    HANDLE file = CreateFileA(szFileName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReportSaveFailure(szFileName, GetLastError());
        return FALSE;
    }
    const bool written = WriteAll(file, out.get(), size);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!written) {
        DeleteFileA(szFileName);
        ReportSaveFailure(szFileName, error);
        return FALSE;
    }
    if (ShowAfterSave()) OpenImageAfterSave(szFileName);
    return TRUE;
}

int GetNextImageName(char* szName, const char* szExt) {
    if (!szName || !szExt) return 0;
    szName[0] = '\0';

    // The folder is searched by its path; the process's current directory
    // is left alone, since other threads may be using relative paths.
    char folder[MAX_PATH];
    if (fImgSaveFolderSet) {
        // Set but empty: the setting was too long to be a folder of ours.
        if (!szImgSaveFolder[0]) {
            ShowErrorBox("%s", kSetDirectoryFail);
            return 0;
        }
        lstrcpynA(folder, szImgSaveFolder, MAX_PATH);
        CreateDirectoryA(folder, nullptr);  // one level; an existing folder is fine
        if (!IsDirectory(folder)) {
            ShowErrorBox("%s", kSetDirectoryFail);
            return 0;
        }
    } else if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_MYPICTURES, TRUE) || !IsDirectory(folder)) {
        ShowErrorBox("%s", kSetDirectoryFail);
        return 0;
    }

    std::vector<std::string> found;
    // A folder setting may end in a separator; the search must not double it.
    std::string pattern = folder;
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
    pattern += "IMG_*";
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern.c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::strcmp(data.cFileName, ".") != 0 && std::strcmp(data.cFileName, "..") != 0)
                found.emplace_back(data.cFileName);
        } while (FindNextFileA(search, &data));
        FindClose(search);
    }
    std::vector<const char*> names;
    names.reserve(found.size());
    for (const auto& f : found) names.push_back(f.c_str());

    // Never hand out the name of an existing file, even one the numbering
    // does not see.
    long long number = NextImageNumber(names.data(), names.size(), szExt);
    for (int tries = 0; tries < 100000 && number <= kMaxImageNumber; ++tries, ++number) {
        const std::string name = FormatImageName(folder, number, szExt, MAX_PATH);
        if (name.empty()) {
            ShowErrorBox("%s", kNameTooLong);
            return 0;
        }
        if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
            (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
            lstrcpynA(szName, name.c_str(), MAX_PATH);
            return 1;
        }
    }
    ShowErrorBox("%s", kNoFreeNumber);
    return 0;
}

void OpenImageAfterSave(const char* szFileName) {
    ShellExecuteA(nullptr, nullptr, szFileName, nullptr, nullptr, SW_SHOW);
}
