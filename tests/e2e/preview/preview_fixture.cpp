/*
 * Runs the real program in a private temp folder and observes it from outside: messages go to its
 * main window, and results are read back from the status text, the trace file, the error box and a
 * screenshot. SetUp resets the rig and the registry and copies the executable; Start must follow
 * before anything that uses the main window, and a test may call Exit and Start again in the same
 * folder. The waiting helpers poll every 50 ms and return an assertion result that carries the
 * last value seen plus a diagnosis. TearDown also copes with a program that is still running.
 */
#include "preview_fixture.h"

#include <dbt.h>
#include <dshow.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "resources/resource.h"
#include "rig/control/rigcontrol.h"
#include "tests/support/camctl.h"

namespace previewtest {

// Tests compare these texts with the program's character by character. A namespace-level const
// would normally be local to its source file; the extern declarations in the header make them
// visible to the tests.
const char kPlugInHint[] = "Please plug-in device to start preview";
const char kCheckConnection[] =
    "Please check the device connection and make sure that the device is not being used by another application or "
    "user.";
const char kPreviewOff[] = "Preview Off";

namespace {
const char kAppKey[] = "Software\\KovraTessarin";

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    // Length -1 makes the count include the terminator, which the final resize drops: "abc" gives
    // 4, then 3.
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return s;
}

std::wstring ReadBagString(IPropertyBag* bag, const wchar_t* name) {
    VARIANT v;
    // VariantClear below runs even when Read fails, so the variant must be initialised first. The
    // text is copied out before the clear frees it; a failed read or another type yields an empty
    // string.
    VariantInit(&v);
    std::wstring out;
    if (bag->Read(name, &v, nullptr) == S_OK && v.vt == VT_BSTR && v.bstrVal) out = v.bstrVal;
    VariantClear(&v);
    return out;
}

// The first "frame rate: N.M" of a status text; -1 when it is another text.
double RateOf(const std::string& status) {
    // The text must begin with this prefix and carry one decimal digit: "frame rate: 29.5" reads
    // as 29 and 5, giving 29.5.
    int whole = 0, tenth = 0;
    if (std::sscanf(status.c_str(), "frame rate: %d.%d", &whole, &tenth) != 2) return -1;
    return whole + tenth / 10.0;
}
}  // namespace

int Camctl(const std::string& args) { return testsupport::Camctl(args); }

// COM must be initialised on the calling thread, which SetUp does. Failure to create the
// enumerator gives an empty list.
std::vector<ListedCamera> ListedCameras() {
    std::vector<ListedCamera> out;
    ICreateDevEnum* devEnum = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devEnum))))
        return out;
    IEnumMoniker* e = nullptr;
    // An empty category returns S_FALSE with no enumerator, which a SUCCEEDED test would let
    // through.
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0) == S_OK && e) {
        IMoniker* m = nullptr;
        while (e->Next(1, &m, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
                ListedCamera cam;
                const std::wstring path = ReadBagString(bag, L"DevicePath");
                cam.name = Narrow(ReadBagString(bag, L"FriendlyName"));
                cam.path = Narrow(path);
                // The number stays 0 when no rig camera has this path, so callers can detect a
                // foreign device. Case is ignored in the comparison.
                for (int n = 1; n <= rig::kCameraCount; ++n)
                    if (_wcsicmp(rig::FindCamera(n)->devicePath, path.c_str()) == 0) cam.number = n;
                out.push_back(cam);
                bag->Release();
            }
            m->Release();
        }
        e->Release();
    }
    devEnum->Release();
    return out;
}

void PreviewApp::SetUp() {
    CoInitialize(nullptr);
    ASSERT_EQ(0, Camctl("reset"));
    // Removes saved choices such as the last video device, so each test begins as a first run.
    RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey);
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    static int serial;
    // Process id plus a counter keeps folders apart, both between test processes and between tests
    // in one process.
    dir_ =
        std::string(tmp) + "tessarin-preview-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    CreateDirectoryA(dir_.c_str(), nullptr);
    exe_ = dir_ + "\\Tessarin.exe";
    trace_ = dir_ + "\\trace.txt";
    ASSERT_TRUE(CopyFileA(tdrive::HostPathToDos(TESSARIN_EXE).c_str(), exe_.c_str(), FALSE))
        << "cannot copy " << TESSARIN_EXE;
}

void PreviewApp::TearDown() {
    if (proc_.Running()) {
        if (HWND box = ErrorBox()) tdrive::Post(box, WM_COMMAND, IDOK, 0);
        tdrive::Post(main_, WM_CLOSE, 0, 0);
        if (!proc_.WaitExit(kWait)) proc_.Kill();
    }
    Camctl("reset");
    // RemoveDirectory succeeds only on an empty folder, so a new file left there must be added to
    // this list. The executable can be deleted only after its process has ended.
    for (const char* f : {"\\Tessarin.exe", "\\Tessarin.ini", "\\OEM.ini", "\\trace.txt"})
        DeleteFileA((dir_ + f).c_str());
    RemoveDirectoryA(dir_.c_str());
    RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey);
    CoUninitialize();
}

void PreviewApp::WriteIni(const std::string& name, const std::string& content) {
    // Binary mode keeps the callers' "\r\n" as written; text mode would turn it into "\r\r\n".
    std::ofstream f(dir_ + "\\" + name, std::ios::binary);
    f << content;
}

void PreviewApp::Start() {
    // Trace counts therefore start from zero with each run, not with each test.
    DeleteFileA(trace_.c_str());
    std::string error;
    ASSERT_TRUE(proc_.Start(exe_, dir_, {"TESSARIN_TRACE=" + trace_}, &error)) << error;
    main_ = tdrive::WaitMainWindow(proc_.pid(), kStartWait);
    ASSERT_TRUE(main_) << "no main window\n" << tdrive::Describe(proc_.pid());
}

void PreviewApp::Exit() {
    ASSERT_TRUE(tdrive::Post(main_, WM_CLOSE, 0, 0));
    // Preset to a nonzero value, so a code that was never filled in cannot pass as 0.
    DWORD code = 99;
    ASSERT_TRUE(proc_.WaitExit(kWait, &code)) << "still running\n" << Diagnose();
    EXPECT_EQ(0u, code);
}

::testing::AssertionResult PreviewApp::StatusBecomes(const std::string& want, DWORD timeoutMs) {
    std::string seen;
    if (tdrive::WaitFor([&] { return (seen = Status()) == want; }, timeoutMs, 50)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status \"" << seen << "\", wanted \"" << want << "\"\n" << Diagnose();
}

::testing::AssertionResult PreviewApp::FramesFlow(DWORD timeoutMs) {
    std::string seen;
    // A rate of 0.0 and any other text (-1) both keep the wait going.
    if (tdrive::WaitFor([&] { return RateOf(seen = Status()) > 0; }, timeoutMs, 50))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no frame rate above 0; status \"" << seen << "\"\n" << Diagnose();
}

::testing::AssertionResult PreviewApp::FreshFramesFlow(DWORD timeoutMs) {
    const std::string stale = Status();
    std::string seen;
    // A new reading that prints the same as the old one is not accepted; the wait goes on until
    // the text differs.
    if (tdrive::WaitFor([&] { return (seen = Status()) != stale && RateOf(seen) > 0; }, timeoutMs, 50))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no new frame rate above 0; status \"" << seen << "\"\n" << Diagnose();
}

::testing::AssertionResult PreviewApp::FramesStopped(DWORD timeoutMs) {
    std::string seen;
    // The first reading of exactly zero ends the wait. Other texts give -1 and do not count as
    // stopped.
    if (tdrive::WaitFor([&] { return RateOf(seen = Status()) == 0; }, timeoutMs, 50))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "frames still counted; status \"" << seen << "\"\n" << Diagnose();
}

std::string PreviewApp::Trace() const {
    // Read afresh on each call; a file that does not exist yet gives an empty string.
    std::ifstream f(trace_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int PreviewApp::TraceCount(const std::string& line) const {
    const std::string all = Trace();
    int n = 0;
    // Counts non-overlapping substrings, not whole lines. The search advances by the length of the
    // text, which must not be empty.
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
}

::testing::AssertionResult PreviewApp::TraceReaches(const std::string& line, int count, DWORD timeoutMs) {
    int seen = 0;
    // More than count also passes; use TraceCount where the exact number matters.
    if (tdrive::WaitFor([&] { return (seen = TraceCount(line)) >= count; }, timeoutMs, 50))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trace has \"" << line << "\" " << seen << " times, wanted " << count
                                         << "\n"
                                         << Diagnose();
}

HWND PreviewApp::ErrorBox() const {
    HWND box = tdrive::FindDialogWithControl(proc_.pid(), IDC_ERRORTEXT);
    return box && tdrive::IsVisible(box) ? box : nullptr;
}

std::string PreviewApp::ErrorText() const {
    HWND box = ErrorBox();
    return box ? tdrive::ItemText(box, IDC_ERRORTEXT) : std::string();
}

// Only the notification is sent; plugging the camera in or out is a separate camctl call.
void PreviewApp::SendArrival(const ListedCamera& cam) {
    ASSERT_TRUE(tdrive::SendDeviceInterfaceChange(main_, DBT_DEVICEARRIVAL, cam.path));
}

void PreviewApp::SendRemoval(const ListedCamera& cam) {
    ASSERT_TRUE(tdrive::SendDeviceInterfaceChange(main_, DBT_DEVICEREMOVECOMPLETE, cam.path));
}

SIZE PreviewApp::ClientSize() const {
    RECT rc = {};
    GetClientRect(main_, &rc);
    return SIZE{rc.right, rc.bottom};
}

int PreviewApp::StatusBarHeight() const {
    HWND bar = FindWindowExA(main_, nullptr, "StatusClass", nullptr);
    RECT rc = {};
    if (bar) GetWindowRect(bar, &rc);
    return rc.bottom - rc.top;
}

// Captures the whole screen to a BMP, then cuts out the client area. Failures before the cut
// return a picture of width 0, which callers should check before using At.
Picture PreviewApp::Grab(const std::string& name) {
    Picture pic;
    const std::string unixPath = std::string(SCREENSHOT_DIR) + "/" + name + ".bmp";
    const std::string dosPath = tdrive::HostPathToDos(unixPath);
    // An old screenshot of the same name would otherwise satisfy the wait below.
    DeleteFileA(dosPath.c_str());
    HANDLE process = nullptr;
    if (!tdrive::StartHostProgram("Z:\\usr\\bin\\import -window root \"BMP3:" + unixPath + "\"", 0, &process))
        return pic;
    if (process) {
        WaitForSingleObject(process, 20000);
        CloseHandle(process);
    }
    std::string data;
    // The host program's end is not always seen from here; a complete file is.
    tdrive::WaitFor(
        [&] {
            std::ifstream f(dosPath, std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            data = s.str();
            // 54 bytes cover both BMP headers; the file size stored at byte 2 then tells whether
            // the pixels have all arrived.
            if (data.size() < 54) return false;
            DWORD size = 0;
            std::memcpy(&size, &data[2], 4);
            return data.size() >= size;
        },
        20000, 100);
    if (data.size() < 54) return pic;
    DWORD offset = 0;
    LONG w = 0, h = 0;
    WORD bpp = 0;
    std::memcpy(&offset, &data[10], 4);
    std::memcpy(&w, &data[18], 4);
    std::memcpy(&h, &data[22], 4);
    std::memcpy(&bpp, &data[28], 2);
    if (bpp != 24 && bpp != 32) return pic;
    // A positive height means the last row is stored first: with 768 rows, screen row 0 is file
    // row 767.
    const bool bottomUp = h > 0;
    const LONG rows = bottomUp ? h : -h;
    // Rows are padded to four bytes: 1366 pixels at 24 bits take 4098 bytes, rounded up to 4100.
    const size_t stride = ((static_cast<size_t>(w) * bpp / 8) + 3) & ~size_t(3);
    if (data.size() < offset + stride * rows) return pic;

    POINT origin = {0, 0};
    ClientToScreen(main_, &origin);
    const SIZE client = ClientSize();
    pic.width = client.cx;
    pic.height = client.cy;
    pic.pixels.assign(static_cast<size_t>(pic.width) * pic.height, 0);
    for (int y = 0; y < pic.height; ++y) {
        const LONG sy = origin.y + y;
        // Parts of the window outside the screen keep the initial 0, which is black.
        if (sy < 0 || sy >= rows) continue;
        const size_t row = offset + stride * static_cast<size_t>(bottomUp ? rows - 1 - sy : sy);
        for (int x = 0; x < pic.width; ++x) {
            const LONG sx = origin.x + x;
            if (sx < 0 || sx >= w) continue;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&data[row + sx * (bpp / 8)]);
            // Bytes are stored blue, green, red: 10 20 30 in hex becomes 0x302010.
            pic.pixels[static_cast<size_t>(y) * pic.width + x] = (p[2] << 16) | (p[1] << 8) | p[0];
        }
    }
    return pic;
}

std::string PreviewApp::Diagnose() const {
    std::string t = Trace();
    // Keeps the end of a long trace, where the failure is most likely to show; the cut may fall
    // inside a line.
    if (t.size() > 3000) t = "..." + t.substr(t.size() - 3000);
    return tdrive::Describe(proc_.pid()) + "\nlast trace lines:\n" + t;
}

}  // namespace previewtest
