// Driving a running Tessarin from another process: find its windows, post
// its commands, send it the notifications the system would send, read its
// status bar, captions and dialogs, answer dialogs, and wait for a state with
// a bound. Used by the tdrive console tool and linked into end-to-end tests.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tdrive {

// ---- waiting -------------------------------------------------------------

// Polls cond every pollMs until it holds or timeoutMs has passed. Returns
// whether it held. Never waits without a bound.
bool WaitFor(const std::function<bool()>& cond, DWORD timeoutMs, DWORD pollMs = 20);

// ---- processes -----------------------------------------------------------

// A started program; the handle is closed when this goes away (the process
// itself is left alone unless Kill is called).
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    // Starts exe with dir as its current directory. env holds extra
    // "NAME=value" entries added to (or replacing in) this process's
    // environment. Returns false and fills error when it cannot start.
    bool Start(const std::string& exe, const std::string& dir, const std::vector<std::string>& env = {},
               std::string* error = nullptr) {
        return StartWithArguments(exe, "", dir, env, error);
    }
    // The same with a command line tail after the quoted program path.
    bool StartWithArguments(const std::string& exe, const std::string& args, const std::string& dir,
                            const std::vector<std::string>& env = {}, std::string* error = nullptr);
    // Waits for the end with a bound; true and the exit code when it ended.
    bool WaitExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
    bool Running() const;
    void Kill();

    HANDLE handle() const { return handle_; }
    DWORD pid() const { return pid_; }

private:
    HANDLE handle_ = nullptr;
    DWORD pid_ = 0;
};

// ---- windows -------------------------------------------------------------

// The main window class is registered under the integer atom 1000.
constexpr WORD kMainClassAtom = 1000;

// The top-level window of class atom 1000, of process pid (0: any process).
HWND FindMainWindow(DWORD pid = 0);
// Waits for it; null on timeout.
HWND WaitMainWindow(DWORD pid, DWORD timeoutMs);

DWORD ProcessOf(HWND hwnd);
std::string ClassOf(HWND hwnd);
// Window text through WM_GETTEXT (works across processes), in this
// process's ANSI code page / as UTF-16.
std::string TextOf(HWND hwnd);
std::wstring TextOfW(HWND hwnd);
bool IsVisible(HWND hwnd);

// Top-level windows of a process (visible or not).
std::vector<HWND> TopLevelWindows(DWORD pid);

// The status bar's text pane: child "StatusClass" of the main window, and
// its child "SText".
HWND FindStatusPane(HWND mainWindow);
std::string StatusText(HWND mainWindow);

// A top-level dialog (class "#32770") of process pid whose caption is title
// (any caption when title is empty). Null when there is none.
HWND FindDialog(DWORD pid, const std::string& title = "");
HWND WaitDialog(DWORD pid, const std::string& title, DWORD timeoutMs);
// A dialog of the process that has a control with this id and no other
// condition; useful for dialogs whose caption is translated.
HWND FindDialogWithControl(DWORD pid, int controlId);

std::string ItemText(HWND dialog, int id);
std::wstring ItemTextW(HWND dialog, int id);
bool SetItemText(HWND dialog, int id, const std::string& text);
// Check box state: 1 checked, 0 clear, -1 no such control or no answer.
int GetCheck(HWND dialog, int id);
bool SetCheck(HWND dialog, int id, bool checked);
// Clicks a button the way the dialog manager reports it: WM_COMMAND with
// BN_CLICKED posted to the dialog (posted, so a click that opens another
// modal loop does not block the caller).
bool Click(HWND dialog, int id);
// Ids and texts of a window's direct children, one "id class "text"" per line.
std::string DescribeChildren(HWND hwnd);

// ---- messages ------------------------------------------------------------

bool PostCommand(HWND hwnd, UINT id, LPARAM lParam = 0);
bool Post(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// SendMessage with a bound; ok tells whether it was delivered and answered.
LRESULT SendBounded(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs = 5000, bool* ok = nullptr);

// WM_POWERBROADCAST with a power event (PBT_*), sent as the system does.
bool SendPower(HWND hwnd, WPARAM event);
// WM_ENDSESSION (ending = wParam, flags = lParam, e.g. ENDSESSION_LOGOFF).
bool SendEndSession(HWND hwnd, bool ending, LPARAM flags = 0);

// The capture device interface class of the device notifications.
extern const GUID kCaptureInterfaceClass;
// WM_DEVICECHANGE with a DEV_BROADCAST_DEVICEINTERFACE_A naming the device
// interface path; event is DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE.
// The structure is sized by the path, as the system sends it.
bool SendDeviceInterfaceChange(HWND hwnd, WPARAM event, const std::string& path,
                               const GUID& interfaceClass = kCaptureInterfaceClass);
// WM_DEVICECHANGE with a bare header of another device type (a volume, a
// port...), which the program must ignore.
bool SendDeviceChangeOfType(HWND hwnd, WPARAM event, DWORD deviceType);

// ---- diagnostics ---------------------------------------------------------

// Every top-level window of the process with its class, caption,
// visibility, and the status text of a main window; for failure messages.
std::string Describe(DWORD pid);

// Saves a picture of the whole X screen (ImageMagick's import, run as a
// host program). Returns false when it could not be taken.
bool Screenshot(const std::string& unixPngPath);

// The directory of the running program (without the trailing separator).
std::string ModuleDirectory();

// A host (Unix) path as this process names it: on the root drive Z:.
std::string HostPathToDos(const std::string& unixPath);
// The host (Unix) path of a file this process names; empty when there is none.
std::string UnixPathOf(const std::string& dosPath);

// Whether a device of the Image class has a driver key: the camera's driver
// package is installed (the program watches a resumed stream only then).
bool CameraDriverInstalled();

// Starts a host (Unix) program by its path on the root drive, where it runs
// natively. The platform gives no process handle for such a program, and
// the thread handle it then reports is not one: closing it would close
// whatever handle of this process has that value (the standard output,
// say). *process gets the process handle when there is one (the caller
// closes it), otherwise nullptr. False when the program could not start.
bool StartHostProgram(std::string commandLine, DWORD flags, HANDLE* process);

// Runs a command of the host's shell (sh -c) and gives what it printed,
// standard output and errors together; empty when it gave no answer within
// the bound.
std::string RunHost(const std::string& command, DWORD timeoutMs = 60000);

}  // namespace tdrive
