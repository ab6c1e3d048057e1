/*
 * Drives a program from outside: starts it, finds its windows by process id, class and caption,
 * and exchanges window messages with it. Process owns the handle of a started program, and the pid
 * it reports is what the window searches take. The finders poll nothing themselves; the Wait
 * variants wrap them in WaitFor, which evaluates a condition repeatedly until a deadline. Messages
 * that need an answer are sent with a timeout, while commands and clicks are only posted, so
 * success there means queued, not handled. The last part starts host programs under Wine, where a
 * process handle may be absent, so completion is judged by a file that appears.
 */
#include "rig/drive/drive.h"

#include <dbt.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace tdrive {

namespace {

// Cross-process sends give up after this long, so a hung program makes the
// caller fail instead of hang.
constexpr DWORD kSendTimeoutMs = 5000;

// Converts from the process's ANSI code page in two calls: the first measures, the second fills.
// The length is passed explicitly, so n counts no terminator. Empty input returns early because
// MultiByteToWideChar fails on a length of zero.
std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

// Starts a process. Under load Wine now and then fails a start with
// ERROR_INTERNAL_ERROR, before the new process runs any code of its own:
// that start, and only that, is tried once more. Any other failure is the
// caller's to report.
BOOL CreateProcessOnce(const char* exe, std::string* commandLine, DWORD flags, void* environment, const char* dir,
                       STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
    for (int attempt = 0;; ++attempt) {
        // Copied anew for each attempt, so a retry starts from the unaltered text even if the
        // failed call wrote into its copy.
        std::string line = *commandLine;  // CreateProcess may write into it
        if (CreateProcessA(exe, &line[0], nullptr, nullptr, FALSE, flags, environment, dir, si, pi)) return TRUE;
        // Attempts are numbered 0 and 1, so there are at most two starts. Callers read the reason
        // for a failure through GetLastError.
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 1) return FALSE;
    }
}

std::string Hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace

// The extern declaration in the header is what gives this const external linkage; without it, a
// const at namespace scope would be private to this translation unit.
const GUID kCaptureInterfaceClass = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// ---- waiting -------------------------------------------------------------

bool WaitFor(const std::function<bool()>& cond, DWORD timeoutMs, DWORD pollMs) {
    // The 64-bit tick count does not wrap in practice, so a plain comparison with the deadline is
    // enough.
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        // The condition is tested before the clock. A timeout of 0 therefore still tests once, and
        // a state reached during the last sleep counts as success. The time cond itself takes is
        // not cut short, so a condition that sends messages can overrun the deadline.
        if (cond()) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(pollMs);
    }
}

// ---- processes -----------------------------------------------------------

Process::~Process() {
    if (handle_) CloseHandle(handle_);
}

// The source is left with a null handle, so its destructor closes nothing and the handle keeps a
// single owner.
Process::Process(Process&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), pid_(std::exchange(other.pid_, 0)) {}

Process& Process::operator=(Process&& other) noexcept {
    // Without this test a self-move would close the handle and then keep its stale value.
    if (this != &other) {
        if (handle_) CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

bool Process::StartWithArguments(const std::string& exe, const std::string& args, const std::string& dir,
                                 const std::vector<std::string>& env, std::string* error) {
    // Reusing the object lets go of an earlier program without ending it. Because this comes
    // first, a failed start leaves the object empty rather than pointing at the old process.
    if (handle_) {
        CloseHandle(handle_);
        handle_ = nullptr;
        pid_ = 0;
    }
    // The environment block: this process's entries, minus those that env
    // overrides, then env's own.
    std::vector<char> block;
    // With no extra entries the block stays empty and a null pointer is passed below, which makes
    // the child inherit this process's environment as it is.
    if (!env.empty()) {
        auto overridden = [&](const char* entry) {
            for (const std::string& e : env) {
                size_t eq = e.find('=');
                // Comparing eq + 1 characters takes in the '=', so the whole name must match:
                // "PATH=x" replaces "Path=C:\\" because case is ignored, but leaves "PATHEXT=.EXE"
                // alone. An entry without '=' overrides nothing.
                if (eq != std::string::npos && _strnicmp(entry, e.c_str(), eq + 1) == 0) return true;
            }
            return false;
        };
        LPCH current = GetEnvironmentStringsA();
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // a string and its terminator.
        for (const char* p = current; *p; p += std::strlen(p) + 1) {
            if (!overridden(p)) block.insert(block.end(), p, p + std::strlen(p) + 1);
        }
        FreeEnvironmentStringsA(current);
        for (const std::string& e : env) block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
        // Each entry brought its own terminator; this further null marks the end of the block.
        block.push_back('\0');
    }
    // The quotes keep a path with spaces together as the first argument. args is appended as it
    // stands, so quoting inside it is up to the caller: exe C:\a b\x.exe with args -v gives "C:\a
    // b\x.exe" -v.
    std::string cmd = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessOnce(exe.c_str(), &cmd, 0, block.empty() ? nullptr : block.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        if (error) *error = "CreateProcess(" + exe + ") failed, error " + std::to_string(GetLastError());
        return false;
    }
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return true;
}

// False means either no process or one that has not ended in time; exitCode is then left
// untouched. The handle stays open, so the call can be repeated.
bool Process::WaitExit(DWORD timeoutMs, DWORD* exitCode) {
    if (!handle_) return false;
    if (WaitForSingleObject(handle_, timeoutMs) != WAIT_OBJECT_0) return false;
    if (exitCode) GetExitCodeProcess(handle_, exitCode);
    return true;
}

// A process handle becomes signalled when the process ends, so a wait of zero that times out means
// it still runs. This does not depend on the exit code.
bool Process::Running() const { return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }

void Process::Kill() {
    if (Running()) {
        TerminateProcess(handle_, 1);
        // TerminateProcess only starts the termination, so the wait lets callers find the process
        // gone. The handle is kept, and WaitExit can still read the exit code.
        WaitForSingleObject(handle_, 5000);
    }
}

// ---- windows -------------------------------------------------------------

DWORD ProcessOf(HWND hwnd) {
    DWORD pid = 0;
    if (hwnd) GetWindowThreadProcessId(hwnd, &pid);
    return pid;
}

HWND FindMainWindow(DWORD pid) {
    HWND w = nullptr;
    // Passing the previous hit back continues the search after it. The null parent limits it to
    // top-level windows, and the atom stands in for a class name.
    while ((w = FindWindowExA(nullptr, w, MAKEINTATOM(kMainClassAtom), nullptr)) != nullptr) {
        if (pid == 0 || ProcessOf(w) == pid) return w;
    }
    return nullptr;
}

HWND WaitMainWindow(DWORD pid, DWORD timeoutMs) {
    HWND found = nullptr;
    // Each poll overwrites found, so after a timeout it holds the null of the last try.
    WaitFor([&] { return (found = FindMainWindow(pid)) != nullptr; }, timeoutMs);
    return found;
}

std::string ClassOf(HWND hwnd) {
    char buf[256] = "";
    GetClassNameA(hwnd, buf, sizeof buf);
    return buf;
}

// Asks with WM_GETTEXT because GetWindowText does not fetch a control's text from another process.
// The result is cut at 2047 bytes, and an empty string can mean no text, no window or no answer.
std::string TextOf(HWND hwnd) {
    char buf[2048] = "";
    DWORD_PTR result = 0;
    if (!hwnd || !SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                                      kSendTimeoutMs, &result))
        return {};
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::wstring TextOfW(HWND hwnd) {
    wchar_t buf[2048] = L"";
    DWORD_PTR result = 0;
    // The size here counts characters, not bytes, hence 2048 and not sizeof buf.
    if (!hwnd || !SendMessageTimeoutW(hwnd, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                                      kSendTimeoutMs, &result))
        return {};
    buf[2047] = L'\0';
    return buf;
}

bool IsVisible(HWND hwnd) { return hwnd && IsWindowVisible(hwnd); }

std::vector<HWND> TopLevelWindows(DWORD pid) {
    struct Ctx {
        DWORD pid;
        std::vector<HWND> out;
    } ctx{pid, {}};
    // A lambda converts to the callback type only if it captures nothing, so the filter and the
    // result list travel through the LPARAM. A pid of 0 accepts windows of any process.
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* c = reinterpret_cast<Ctx*>(lp);
            if (c->pid == 0 || ProcessOf(w) == c->pid) c->out.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.out;
}

HWND FindStatusPane(HWND mainWindow) {
    if (!mainWindow) return nullptr;
    HWND bar = FindWindowExA(mainWindow, nullptr, "StatusClass", nullptr);
    if (!bar) return nullptr;
    return FindWindowExA(bar, nullptr, "SText", nullptr);
}

std::string StatusText(HWND mainWindow) { return TextOf(FindStatusPane(mainWindow)); }

HWND FindDialog(DWORD pid, const std::string& title) {
    for (HWND w : TopLevelWindows(pid)) {
        // Checking the class first means no text request is sent to windows that are not dialogs,
        // where a hung one could cost the full send timeout.
        if (ClassOf(w) != "#32770") continue;
        if (title.empty() || TextOf(w) == title) return w;
    }
    return nullptr;
}

HWND WaitDialog(DWORD pid, const std::string& title, DWORD timeoutMs) {
    HWND found = nullptr;
    WaitFor([&] { return (found = FindDialog(pid, title)) != nullptr && IsWindowVisible(found); }, timeoutMs);
    // Visibility is tested again because found may hold a dialog that exists but was still hidden
    // when the time ran out.
    return found && IsWindowVisible(found) ? found : nullptr;
}

HWND FindDialogWithControl(DWORD pid, int controlId) {
    for (HWND w : TopLevelWindows(pid)) {
        if (ClassOf(w) == "#32770" && GetDlgItem(w, controlId)) return w;
    }
    return nullptr;
}

std::string ItemText(HWND dialog, int id) { return TextOf(GetDlgItem(dialog, id)); }

std::wstring ItemTextW(HWND dialog, int id) { return TextOfW(GetDlgItem(dialog, id)); }

bool SetItemText(HWND dialog, int id, const std::string& text) {
    HWND item = GetDlgItem(dialog, id);
    bool ok = false;
    LRESULT r = SendBounded(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), kSendTimeoutMs, &ok);
    // A missing control gives a null item, which SendBounded refuses, so ok stays false. r is the
    // control's own answer to WM_SETTEXT, which is zero when it did not take the text.
    return item && ok && r;
}

int GetCheck(HWND dialog, int id) {
    HWND item = GetDlgItem(dialog, id);
    bool ok = false;
    LRESULT r = SendBounded(item, BM_GETCHECK, 0, 0, kSendTimeoutMs, &ok);
    if (!item || !ok) return -1;
    // A three-state box in its indeterminate state is reported as 0, like a clear one.
    return r == BST_CHECKED ? 1 : 0;
}

bool SetCheck(HWND dialog, int id, bool checked) {
    HWND item = GetDlgItem(dialog, id);
    bool ok = false;
    // BM_SETCHECK changes the box without a BN_CLICKED notification, so the dialog's click
    // handling does not run. Its answer is always zero, so only delivery can be reported.
    SendBounded(item, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0, kSendTimeoutMs, &ok);
    return item && ok;
}

bool Click(HWND dialog, int id) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) return false;
    return PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(item)) != 0;
}

std::string DescribeChildren(HWND hwnd) {
    std::string out;
    for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        out += "  " + std::to_string(GetDlgCtrlID(c)) + " " + ClassOf(c) + " \"" + TextOf(c) + "\"\n";
    }
    return out;
}

// ---- messages ------------------------------------------------------------

bool PostCommand(HWND hwnd, UINT id, LPARAM lParam) {
    // The zero high word marks the command as coming from a menu. True means only that the message
    // was queued.
    return hwnd && PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(id, 0), lParam);
}

bool Post(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return hwnd && PostMessageA(hwnd, msg, wParam, lParam); }

// A return of 0 can be a real answer or a failure; only ok tells them apart. SMTO_ABORTIFHUNG
// gives up early on a receiver the system already considers hung. A null window is never sent to.
LRESULT SendBounded(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, bool* ok) {
    DWORD_PTR result = 0;
    bool sent = hwnd && SendMessageTimeoutA(hwnd, msg, wParam, lParam, SMTO_ABORTIFHUNG, timeoutMs, &result);
    if (ok) *ok = sent;
    return sent ? static_cast<LRESULT>(result) : 0;
}

bool SendPower(HWND hwnd, WPARAM event) {
    bool ok = false;
    SendBounded(hwnd, WM_POWERBROADCAST, event, 0, kSendTimeoutMs, &ok);
    return ok;
}

bool SendEndSession(HWND hwnd, bool ending, LPARAM flags) {
    bool ok = false;
    SendBounded(hwnd, WM_ENDSESSION, ending ? TRUE : FALSE, flags, kSendTimeoutMs, &ok);
    return ok;
}

bool SendDeviceInterfaceChange(HWND hwnd, WPARAM event, const std::string& path, const GUID& interfaceClass) {
    // The name is a variable-length tail; the platform copies dbcc_size
    // bytes across processes.
    const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1;
    // The buffer is never smaller than the declared structure, though dbcc_size keeps the exact
    // length. The name starts at offset 28 and the structure takes 32 bytes: a 2-character path
    // gives size 31 in a 32-byte buffer, a 10-character path gives 39 in both.
    std::vector<char> buf(size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) ? sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)
                                                                         : size);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buf.data());
    b->dbcc_size = static_cast<DWORD>(size);
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_reserved = 0;
    b->dbcc_classguid = interfaceClass;
    std::memcpy(b->dbcc_name, path.c_str(), path.size() + 1);
    bool ok = false;
    SendBounded(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(b), kSendTimeoutMs, &ok);
    return ok;
}

bool SendDeviceChangeOfType(HWND hwnd, WPARAM event, DWORD deviceType) {
    // Large enough for the structures of the common types; only the header
    // is filled.
    DWORD buf[16] = {};
    auto* h = reinterpret_cast<DEV_BROADCAST_HDR*>(buf);
    // The stated size is the full 64 bytes, so a receiver that reads past the header finds zeros
    // within the bounds given.
    h->dbch_size = sizeof buf;
    h->dbch_devicetype = deviceType;
    bool ok = false;
    SendBounded(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(h), kSendTimeoutMs, &ok);
    return ok;
}

// ---- diagnostics ---------------------------------------------------------

std::string Describe(DWORD pid) {
    std::string out = "windows of process " + std::to_string(pid) + ":\n";
    for (HWND w : TopLevelWindows(pid)) {
        std::string cls = ClassOf(w);
        ATOM atom = static_cast<ATOM>(GetClassWord(w, GCW_ATOM));
        out += "  " + Hex(w) + " class " + cls + " (atom " + std::to_string(atom) + ")" +
               (IsWindowVisible(w) ? " visible" : " hidden") + " \"" + TextOf(w) + "\"\n";
        // A class registered under an integer atom reports its name as '#' and the number, so
        // either test recognises the main window.
        if (atom == kMainClassAtom || cls == "#1000") {
            out += "    status \"" + StatusText(w) + "\"\n";
        } else if (cls == "#32770") {
            out += DescribeChildren(w);
        }
    }
    return out;
}

bool StartHostProgram(std::string commandLine, DWORD flags, HANDLE* process) {
    *process = nullptr;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // With no separate program name, the system takes the program from the start of the command
    // line. Success may still leave *process null, so callers must test both.
    if (!CreateProcessOnce(nullptr, &commandLine, flags, nullptr, nullptr, &si, &pi)) return false;
    if (pi.hProcess) {
        CloseHandle(pi.hThread);
        *process = pi.hProcess;
    }
    return true;
}

bool Screenshot(const std::string& unixPngPath) {
    HANDLE process = nullptr;
    if (!StartHostProgram("Z:\\usr\\bin\\import -window root \"" + unixPngPath + "\"", 0, &process)) return false;
    bool ok = true;
    if (process) {
        // This wait and the one for the file each have their own 20 seconds, so the call can take
        // about 40 in all.
        ok = WaitForSingleObject(process, 20000) == WAIT_OBJECT_0;
        CloseHandle(process);
    }
    // The host program's end is not always visible from here; the file is.
    std::wstring dos = Widen(HostPathToDos(unixPngPath));
    return ok && WaitFor(
                     [&] {
                         WIN32_FILE_ATTRIBUTE_DATA a;
                         // Asking for a size above zero rules out a file that has been created but
                         // not yet written to.
                         return GetFileAttributesExW(dos.c_str(), GetFileExInfoStandard, &a) && a.nFileSizeLow > 0;
                     },
                     20000, 100);
}

std::string ModuleDirectory() {
    char path[MAX_PATH] = "";
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A result equal to the buffer size means the path was truncated, so no directory is given
    // rather than a wrong one.
    if (n == 0 || n >= MAX_PATH) return {};
    std::string s(path, n);
    size_t cut = s.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : s.substr(0, cut);
}

std::string HostPathToDos(const std::string& unixPath) {
    // Only absolute Unix paths are converted: /tmp/a.png becomes Z:\tmp\a.png, and anything else
    // comes back unchanged.
    if (unixPath.empty() || unixPath[0] != '/') return unixPath;
    std::string dos = "Z:" + unixPath;
    for (char& c : dos) {
        if (c == '/') c = '\\';
    }
    return dos;
}

std::string UnixPathOf(const std::string& dosPath) {
    typedef char*(CDECL * ToUnix)(LPCWSTR);
    // Wine's kernel32 exports this function and Windows' own does not, so it is looked up at run
    // time, once. Without it the result is empty, and RunHost then returns without starting
    // anything.
    static const ToUnix toUnix =
        reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name"));
    if (!toUnix) return {};
    char* unix = toUnix(Widen(dosPath).c_str());
    if (!unix) return {};
    std::string out = unix;
    // Wine allocates the returned string on the process heap and leaves freeing it to the caller.
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// Wine starts the host's shell but can neither wait for it nor hand it a
// pipe, so the output lands in a file that appears under its final name
// once complete.
std::string RunHost(const std::string& command, DWORD timeoutMs) {
    // Together with the process id this gives each call its own report name, even when threads
    // call at the same time.
    static LONG serial = 0;
    char dir[MAX_PATH] = "";
    GetTempPathA(MAX_PATH, dir);
    const std::string report = std::string(dir) + "tdrive-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(InterlockedIncrement(&serial)) + ".txt";
    // Process ids are reused, and a leftover report of the same name would end the wait below at
    // once with old output.
    DeleteFileA(report.c_str());
    const std::string out = UnixPathOf(report);
    if (out.empty()) return {};
    // For the command ls and report path R, the shell runs (ls) >'R.part' 2>&1; mv 'R.part' 'R'.
    // The parentheses redirect the output of a compound command as a whole, and the semicolon
    // makes the rename happen even if the command fails, so its error text still arrives.
    const std::string line =
        "Z:\\bin\\sh -c \"(" + command + ") >'" + out + ".part' 2>&1; mv '" + out + ".part' '" + out + "'\"";
    HANDLE process = nullptr;
    if (!StartHostProgram(line, CREATE_NO_WINDOW, &process)) return {};
    if (process) CloseHandle(process);
    std::string text;
    // On a timeout text stays empty, just as for a command that printed nothing, and the command
    // itself is not stopped.
    if (WaitFor([&] { return GetFileAttributesA(report.c_str()) != INVALID_FILE_ATTRIBUTES; }, timeoutMs, 50)) {
        HANDLE h = CreateFileA(report.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            char chunk[4096];
            DWORD got = 0;
            while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got) text.append(chunk, got);
            CloseHandle(h);
        }
    }
    DeleteFileA(report.c_str());
    return text;
}

bool CameraDriverInstalled() {
    GUID classes[8];
    DWORD count = 0;
    if (!SetupDiClassGuidsFromNameA("Image", classes, 8, &count) || count == 0) return false;
    // count is the number of matching classes, so the second test keeps the index inside the array
    // of 8.
    for (DWORD c = 0; c < count && c < 8; ++c) {
        HDEVINFO set = SetupDiGetClassDevsA(&classes[c], nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE);
        if (set == INVALID_HANDLE_VALUE) continue;
        SP_DEVINFO_DATA info = {};
        // SetupAPI checks this size and refuses the structure if it is not set.
        info.cbSize = sizeof info;
        bool found = false;
        // The enumeration ends at the first device whose driver property can be read, or when the
        // set has no more devices.
        for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            char driver[256] = {};
            found = SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_DRIVER, nullptr,
                                                      reinterpret_cast<BYTE*>(driver), sizeof driver, nullptr) != FALSE;
        }
        // Released before the result is looked at, so the early return does not leak the set.
        SetupDiDestroyDeviceInfoList(set);
        if (found) return true;
    }
    return false;
}

}  // namespace tdrive
