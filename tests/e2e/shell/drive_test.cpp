// The driver against a stand-in window in another process that reports what
// it received: messages must arrive intact, dialogs must be answerable, and
// every wait must end.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <string>

#include "resources/resource.h"
#include "rig/drive/drive.h"

namespace {

// Drives a small window program in another process and checks, through the text of its status
// pane, what the driver's calls delivered. The fixture starts a fresh process for a test and finds
// its main window; the test then sends or posts messages and polls the pane, since a posted
// message is handled some time after the call returns. RunTool repeats some of these steps through
// the command-line tool and collects its output over a pipe.
constexpr DWORD kWait = 10000;

class EchoWindow : public ::testing::Test {
protected:
    // A fresh process means no status text or time limit carries over from another test. When an
    // ASSERT here fails, gtest skips the test body but still calls TearDown, which ends a process
    // that did start.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(proc_.StartWithArguments(tdrive::HostPathToDos(ECHO_WINDOW_EXE), "Echo one", "", {}, &error))
            << error;
        main_ = tdrive::WaitMainWindow(proc_.pid(), kWait);
        ASSERT_TRUE(main_) << tdrive::Describe(proc_.pid());
    }
    // A test may have ended the process itself, as ExitCodeIsReadAfterClose does, so the close is
    // posted only while it runs.
    void TearDown() override {
        if (proc_.Running()) {
            tdrive::Post(main_, WM_CLOSE, 0, 0);
            if (!proc_.WaitExit(kWait)) proc_.Kill();
        }
    }
    // Waits for the status text to become want; reports what it was instead.
    ::testing::AssertionResult StatusBecomes(const std::string& want) {
        // Declared outside the lambda so that the text of the last poll is still there for the
        // failure message.
        std::string seen;
        if (tdrive::WaitFor([&] { return (seen = tdrive::StatusText(main_)) == want; }, kWait))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "status \"" << seen << "\", wanted \"" << want << "\"\n"
                                             << tdrive::Describe(proc_.pid());
    }

    tdrive::Process proc_;
    HWND main_ = nullptr;
};

TEST_F(EchoWindow, FindsTheWindowByClassAtomAndProcess) {
    EXPECT_EQ(tdrive::FindMainWindow(proc_.pid()), main_);
    // The test process has no such window, so null shows that the search goes by process.
    EXPECT_EQ(tdrive::FindMainWindow(GetCurrentProcessId()), nullptr);
    EXPECT_EQ(tdrive::ProcessOf(main_), proc_.pid());
    EXPECT_EQ(tdrive::TextOf(main_), "Echo one");
    EXPECT_EQ(tdrive::StatusText(main_), "ready");
}

TEST_F(EchoWindow, CommandsArriveWithTheirParameter) {
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_SNAPSHOT, 1234));
    EXPECT_TRUE(StatusBecomes("command 59 lparam 1234"));
}

TEST_F(EchoWindow, PowerAndSessionMessagesArrive) {
    // The event values differ from one another, so a wait cannot succeed on the text the previous
    // event left behind.
    for (WPARAM event : {PBT_APMQUERYSUSPEND, PBT_APMSUSPEND, PBT_APMRESUMESUSPEND, PBT_APMRESUMEAUTOMATIC}) {
        ASSERT_TRUE(tdrive::SendPower(main_, event));
        EXPECT_TRUE(StatusBecomes("power " + std::to_string(event)));
    }
    ASSERT_TRUE(tdrive::SendEndSession(main_, false, ENDSESSION_LOGOFF));
    EXPECT_TRUE(StatusBecomes("endsession 0 0x80000000"));
}

// The interface path is a variable-length tail of the structure: it must
// cross whole, with the size the system would give it.
TEST_F(EchoWindow, DeviceInterfaceNotificationsCrossWhole) {
    const std::string paths[] = {
        "",
        "\\\\?\\usb#vid_1d6b&pid_0102&mi_00#7&2f1c3a4&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
        std::string(900, 'x'),
    };
    for (const std::string& path : paths) {
        for (WPARAM event : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}) {
            ASSERT_TRUE(tdrive::SendDeviceInterfaceChange(main_, event, path));
            // The expected size is the offset of the name, plus the path, plus its terminator: 28
            // + 900 + 1 = 929 for the long path.
            size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1;
            char head[64];
            std::snprintf(head, sizeof head, "device %#x size %zu class 65E8773D-8F56 name [",
                          static_cast<unsigned>(event), size);
            std::string want = head + path.substr(0, 500) + "]";
            // The stand-in's status text holds 600 characters at most.
            std::string seen;
            EXPECT_TRUE(tdrive::WaitFor(
                [&] {
                    // The closing bracket at the end of want is left out of the comparison: for
                    // the 900-character path the pane goes on with more x's after the 500 compared
                    // here.
                    return (seen = tdrive::StatusText(main_)).compare(0, want.size() - 1, want, 0, want.size() - 1) ==
                           0;
                },
                kWait))
                << "seen \"" << seen.substr(0, 120) << "\"";
        }
    }
    ASSERT_TRUE(tdrive::SendDeviceChangeOfType(main_, DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME));
    EXPECT_TRUE(StatusBecomes("device 0x8000 type 2"));
}

TEST_F(EchoWindow, DialogIsReadFilledAndAnswered) {
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_TIME_LIMIT));
    HWND dlg = tdrive::WaitDialog(proc_.pid(), "Capture Time Limit", kWait);
    ASSERT_TRUE(dlg) << tdrive::Describe(proc_.pid());
    EXPECT_EQ(tdrive::FindDialogWithControl(proc_.pid(), IDC_TIMELIMIT_EDIT), dlg);
    EXPECT_EQ(tdrive::ItemText(dlg, IDC_TIMELIMIT_EDIT), "7");
    EXPECT_EQ(tdrive::GetCheck(dlg, IDC_USETIMELIMIT), 0);
    // An id the dialog lacks gives -1, distinct from the 0 of an unchecked box.
    EXPECT_EQ(tdrive::GetCheck(dlg, 9999), -1);
    ASSERT_TRUE(tdrive::SetItemText(dlg, IDC_TIMELIMIT_EDIT, "25"));
    ASSERT_TRUE(tdrive::SetCheck(dlg, IDC_USETIMELIMIT, true));
    EXPECT_EQ(tdrive::GetCheck(dlg, IDC_USETIMELIMIT), 1);
    EXPECT_FALSE(tdrive::Click(dlg, 9999));
    ASSERT_TRUE(tdrive::Click(dlg, IDOK));
    EXPECT_TRUE(StatusBecomes("limit 25 use 1"));
    EXPECT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait));

    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_TIME_LIMIT));
    dlg = tdrive::WaitDialog(proc_.pid(), "Capture Time Limit", kWait);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(tdrive::ItemText(dlg, IDC_TIMELIMIT_EDIT), "25");
    ASSERT_TRUE(tdrive::Click(dlg, IDCANCEL));
    EXPECT_TRUE(StatusBecomes("limit cancelled"));
}

TEST_F(EchoWindow, WaitsEndAtTheirBoundWhenNothingHappens) {
    EXPECT_EQ(tdrive::WaitDialog(proc_.pid(), "No Such Dialog", 300), nullptr);
    EXPECT_FALSE(tdrive::WaitFor([] { return false; }, 200));
    EXPECT_EQ(tdrive::WaitMainWindow(GetCurrentProcessId(), 200), nullptr);
}

TEST_F(EchoWindow, ExitCodeIsReadAfterClose) {
    ASSERT_TRUE(tdrive::Post(main_, WM_CLOSE, 0, 0));
    // Starts at a value other than 0, so a code that was never filled in cannot pass.
    DWORD code = 99;
    ASSERT_TRUE(proc_.WaitExit(kWait, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(proc_.Running());
}

// Runs tdrive.exe with the arguments; returns its exit code and output.
DWORD RunTool(const std::string& args, std::string* out) {
    // Both pipe ends are created inheritable; the read end is taken back below, as the child needs
    // only the write end. Return values 1000 to 1002 mark failures here, apart from the 0, 1 and 2
    // expected of the tool.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return 1000;
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string cmd = "\"" + tdrive::HostPathToDos(TDRIVE_EXE) + "\" " + args;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The parent has to drop its own write end before reading, or the pipe would never report its
    // end and the loop below would not finish.
    CloseHandle(wr);
    if (!started) {
        CloseHandle(rd);
        return 1001;
    }
    char buf[4096];
    DWORD n = 0;
    // Output is drained before the wait for the exit: a child that fills the pipe would block on
    // its write and never exit.
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n) {
        for (DWORD k = 0; k < n; ++k) {
            if (buf[k] != '\r') out->push_back(buf[k]);  // console text mode
        }
    }
    CloseHandle(rd);
    DWORD code = 1002;
    if (WaitForSingleObject(pi.hProcess, kWait) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

TEST_F(EchoWindow, ToolOffersTheSameSteps) {
    const std::string pid = "--pid " + std::to_string(proc_.pid()) + " --timeout 3000 ";
    std::string out;
    EXPECT_EQ(RunTool(pid + "caption", &out), 0u);
    EXPECT_EQ(out, "Echo one\n");
    // RunTool appends to out, so earlier output is cleared before the next text is examined.
    out.clear();
    EXPECT_EQ(RunTool(pid + "command 36 7", &out), 0u) << out;
    EXPECT_TRUE(StatusBecomes("command 36 lparam 7"));
    EXPECT_EQ(RunTool(pid + "device arrival \\\\?\\usb#vid_1&pid_2#x#{65e8773d-8f56-11d0-a3b9-00a0c9223196}", &out), 0u)
        << out;
    // Size 89 is 28 for the fields before the name, 60 for the path and 1 for the terminator.
    EXPECT_TRUE(
        StatusBecomes("device 0x8000 size 89 class 65E8773D-8F56 name "
                      "[\\\\?\\usb#vid_1&pid_2#x#{65e8773d-8f56-11d0-a3b9-00a0c9223196}]"));
    out.clear();
    EXPECT_EQ(RunTool(pid + "wait-status never-shown", &out), 1u);
    EXPECT_NE(out.find("status \"device 0x8000"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(RunTool(pid + "power sideways", &out), 2u);
    EXPECT_NE(out.find("usage"), std::string::npos);
}

TEST(Screenshot, SavesThePictureOfTheScreen) {
    std::string unixPath = "/tmp/tdrive-shot-" + std::to_string(GetCurrentProcessId()) + ".png";
    ASSERT_TRUE(tdrive::Screenshot(unixPath));
    std::string dos = tdrive::HostPathToDos(unixPath);
    HANDLE f = CreateFileA(dos.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    unsigned char sig[8] = {};
    DWORD n = 0;
    ReadFile(f, sig, 8, &n, nullptr);
    CloseHandle(f);
    // Deleted before the signature is checked, so a wrong one leaves no file behind.
    DeleteFileA(dos.c_str());
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(sig[1], 'P');
    EXPECT_EQ(sig[2], 'N');
    EXPECT_EQ(sig[3], 'G');
}

}  // namespace
