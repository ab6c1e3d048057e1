// tdrive: drives a running Tessarin from the command line (see Usage()).
// Exit code 0 when the step worked, 1 when it failed or a wait ran out (then
// it prints what it saw), 2 on a usage error.
#include <windows.h>

#include <dbt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rig/drive/drive.h"

namespace {

// Nothing ties this text to the code: the command words are matched again one by one in main, and
// the power names in PowerEvent, so a change there has to be made here too.
const char kUsage[] =
    "usage: tdrive [--pid N] [--timeout MS] COMMAND [ARGS]\n"
    "  find                        print the main window's handle, process and caption\n"
    "  caption                     print the main window's caption\n"
    "  status                      print the status bar text\n"
    "  windows                     list the program's windows and dialogs\n"
    "  command ID [LPARAM]         post WM_COMMAND with this id\n"
    "  close                       post WM_CLOSE\n"
    "  post MSG WPARAM LPARAM      post any message (e.g. 0x400 2 120: show string 120)\n"
    "  endsession [logoff]         send WM_ENDSESSION (session ends, or log-off)\n"
    "  power EVENT                 send WM_POWERBROADCAST: suspend, query, resume,\n"
    "                              resumecritical, resumeauto or a number\n"
    "  device arrival|remove PATH  send WM_DEVICECHANGE for a capture device interface\n"
    "  text TITLE ID               print a dialog control's text\n"
    "  settext TITLE ID TEXT       set a dialog control's text\n"
    "  check TITLE ID 0|1          set a dialog check box\n"
    "  click TITLE ID              click a dialog button\n"
    "  wait-main                   wait for the main window\n"
    "  wait-status TEXT            wait until the status text contains TEXT\n"
    "  wait-caption TEXT           wait until the caption is TEXT\n"
    "  wait-dialog TITLE           wait for a visible dialog with this caption\n"
    "  wait-gone TITLE             wait until no dialog has this caption\n"
    "  screenshot FILE.png         save the X screen (a host path)\n"
    "TITLE is a dialog caption; \"\" means any dialog of the program.\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// With a pid the message is followed by Describe's listing of that process; pid 0 means no process
// is known yet and leaves the listing out. The temporary string lives until fprintf returns.
int Fail(const std::string& what, DWORD pid) {
    std::fprintf(stderr, "tdrive: %s\n%s", what.c_str(), pid ? tdrive::Describe(pid).c_str() : "");
    return 1;
}

// Base 0 lets the prefix choose: 0x400 gives 1024, 120 gives 120 and 010 gives 8. *out is written
// on success only.
bool ParseNumber(const char* s, long long* out) {
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 0);
    // The whole string has to be a number: 12x stops at x and is refused. An empty string would
    // leave end at its terminator and pass as 0, hence the test of *s.
    if (!*s || *end) return false;
    *out = v;
    return true;
}

// Looks the name up first and takes what is left as a number, so resume gives PBT_APMRESUMESUSPEND
// and 0x12 gives 18.
bool PowerEvent(const std::string& name, WPARAM* out) {
    struct {
        const char* name;
        WPARAM value;
    } table[] = {
        {"query", PBT_APMQUERYSUSPEND},
        {"suspend", PBT_APMSUSPEND},
        {"resumecritical", PBT_APMRESUMECRITICAL},
        {"resume", PBT_APMRESUMESUSPEND},
        {"resumeauto", PBT_APMRESUMEAUTOMATIC},
    };
    for (const auto& e : table) {
        if (name == e.name) {
            *out = e.value;
            return true;
        }
    }
    long long v = 0;
    // WPARAM is unsigned, so a negative number is refused instead of turning into a huge event
    // code.
    if (!ParseNumber(name.c_str(), &v) || v < 0) return false;
    *out = static_cast<WPARAM>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    DWORD pid = 0;
    DWORD timeout = 10000;
    int i = 1;
    // Options end at the first word without --, so a later argument may itself begin with two
    // dashes. Each option takes a value: with --pid 42 find, i goes from 1 to 3 by the ++i in the
    // body and the one in the loop header.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        long long v = 0;
        if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v) || v < 0) return Usage();
        if (std::strcmp(argv[i], "--pid") == 0)
            pid = static_cast<DWORD>(v);
        else if (std::strcmp(argv[i], "--timeout") == 0)
            timeout = static_cast<DWORD>(v);
        else
            return Usage();
        ++i;
    }
    if (i >= argc) return Usage();
    const std::string cmd = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    auto need = [&](size_t n) { return args.size() == n; };

    // Handled before the wait below because it needs no window of the program; it works with none
    // running, and Fail gets pid 0.
    if (cmd == "screenshot") {
        if (!need(1)) return Usage();
        if (!tdrive::Screenshot(args[0])) return Fail("could not save " + args[0], 0);
        std::printf("%s\n", args[0].c_str());
        return 0;
    }

    // Every step first waits (with the bound) for the program's window, so a
    // script can start the program and drive it at once.
    HWND main = tdrive::WaitMainWindow(pid, timeout);
    if (!main) return Fail("no Tessarin main window (class atom 1000) found", pid);
    // Without --pid the window found decides the process, so that dialog searches and failure
    // listings below stay with that one program.
    if (!pid) pid = tdrive::ProcessOf(main);

    long long num = 0;
    if (cmd == "find" || cmd == "wait-main") {
        std::printf("%p %lu %s\n", static_cast<void*>(main), pid, tdrive::TextOf(main).c_str());
    } else if (cmd == "caption") {
        std::printf("%s\n", tdrive::TextOf(main).c_str());
    } else if (cmd == "status") {
        // Tells a missing pane (exit 1) from an empty status text, which prints an empty line and
        // exits 0.
        if (!tdrive::FindStatusPane(main)) return Fail("the main window has no status pane", pid);
        std::printf("%s\n", tdrive::StatusText(main).c_str());
    } else if (cmd == "windows") {
        std::fputs(tdrive::Describe(pid).c_str(), stdout);
    } else if (cmd == "command") {
        // One or two arguments; without the second, lp stays 0. Both are parsed before anything is
        // posted.
        if (args.empty() || args.size() > 2 || !ParseNumber(args[0].c_str(), &num)) return Usage();
        long long lp = 0;
        if (args.size() == 2 && !ParseNumber(args[1].c_str(), &lp)) return Usage();
        if (!tdrive::PostCommand(main, static_cast<UINT>(num), static_cast<LPARAM>(lp)))
            return Fail("could not post the command", pid);
    } else if (cmd == "post") {
        long long msg = 0, wp = 0, lp = 0;
        // The count comes first, so the indexing after it stays in range. post 0x400 2 120 gives
        // msg 1024, wp 2 and lp 120.
        if (!need(3) || !ParseNumber(args[0].c_str(), &msg) || !ParseNumber(args[1].c_str(), &wp) ||
            !ParseNumber(args[2].c_str(), &lp))
            return Usage();
        if (!tdrive::Post(main, static_cast<UINT>(msg), static_cast<WPARAM>(wp), static_cast<LPARAM>(lp)))
            return Fail("could not post the message", pid);
    } else if (cmd == "close") {
        if (!tdrive::Post(main, WM_CLOSE, 0, 0)) return Fail("could not post WM_CLOSE", pid);
    } else if (cmd == "endsession") {
        // Any word other than logoff is a usage error, so below the count alone tells the two
        // cases apart.
        if (args.size() > 1 || (args.size() == 1 && args[0] != "logoff")) return Usage();
        bool logoff = args.size() == 1;
        if (!tdrive::SendEndSession(main, !logoff, logoff ? ENDSESSION_LOGOFF : 0))
            return Fail("WM_ENDSESSION was not answered", pid);
    } else if (cmd == "power") {
        WPARAM event = 0;
        if (!need(1) || !PowerEvent(args[0], &event)) return Usage();
        if (!tdrive::SendPower(main, event)) return Fail("WM_POWERBROADCAST was not answered", pid);
    } else if (cmd == "device") {
        if (!need(2) || (args[0] != "arrival" && args[0] != "remove")) return Usage();
        WPARAM event = args[0] == "arrival" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        if (!tdrive::SendDeviceInterfaceChange(main, event, args[1]))
            return Fail("WM_DEVICECHANGE was not answered", pid);
    } else if (cmd == "text" || cmd == "settext" || cmd == "check" || cmd == "click") {
        size_t want = cmd == "text" || cmd == "click" ? 2 : 3;
        if (!need(want) || !ParseNumber(args[1].c_str(), &num)) return Usage();
        // This wait gets the full timeout again, after the one for the main window: with the
        // default, the two may take up to 20 seconds together.
        HWND dlg = tdrive::WaitDialog(pid, args[0], timeout);
        if (!dlg) return Fail("no dialog \"" + args[0] + "\"", pid);
        int id = static_cast<int>(num);
        // Checked once for all four commands, so a wrong ID is reported as such and not as a
        // failed action.
        if (!GetDlgItem(dlg, id)) return Fail("the dialog has no control " + args[1], pid);
        if (cmd == "text") {
            std::printf("%s\n", tdrive::ItemText(dlg, id).c_str());
        } else if (cmd == "settext") {
            if (!tdrive::SetItemText(dlg, id, args[2])) return Fail("could not set the text", pid);
        } else if (cmd == "check") {
            if (args[2] != "0" && args[2] != "1") return Usage();
            if (!tdrive::SetCheck(dlg, id, args[2] == "1")) return Fail("could not set the check box", pid);
        } else if (!tdrive::Click(dlg, id)) {
            return Fail("could not click", pid);
        }
    } else if (cmd == "wait-status") {
        if (!need(1)) return Usage();
        // The text is read afresh on each test. Part of it is enough, case matters, and an empty
        // TEXT matches at once.
        if (!tdrive::WaitFor([&] { return tdrive::StatusText(main).find(args[0]) != std::string::npos; }, timeout))
            return Fail("status never contained \"" + args[0] + "\"", pid);
    } else if (cmd == "wait-caption") {
        if (!need(1)) return Usage();
        // Unlike wait-status this compares the whole caption.
        if (!tdrive::WaitFor([&] { return tdrive::TextOf(main) == args[0]; }, timeout))
            return Fail("caption never became \"" + args[0] + "\"", pid);
    } else if (cmd == "wait-dialog") {
        if (!need(1)) return Usage();
        HWND dlg = tdrive::WaitDialog(pid, args[0], timeout);
        if (!dlg) return Fail("no dialog \"" + args[0] + "\" appeared", pid);
        std::printf("%p \"%s\"\n%s", static_cast<void*>(dlg), tdrive::TextOf(dlg).c_str(),
                    tdrive::DescribeChildren(dlg).c_str());
    } else if (cmd == "wait-gone") {
        if (!need(1)) return Usage();
        // A dialog that never opened counts as gone, so this succeeds at once if it runs before
        // the dialog appears; a wait-dialog step first rules that out.
        if (!tdrive::WaitFor([&] { return tdrive::FindDialog(pid, args[0]) == nullptr; }, timeout))
            return Fail("dialog \"" + args[0] + "\" is still there", pid);
    } else {
        return Usage();
    }
    return 0;
}
