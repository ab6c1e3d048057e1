// Recording from outside the real program: the capture file choice, the
// "Ready to Capture" question, and files that ffprobe reads back.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/comptr.h"
#include "preview_fixture.h"
#include "resources/resource.h"
#include "rig/control/rigcontrol.h"

namespace previewtest {
namespace {

const char kAppKey[] = "Software\\KovraTessarin";
const int kFileNameField = 0x47C;  // the name box of the platform's save dialog

std::string Settings(const std::string& extra = "") {
    return "[Preview]\r\nS3DelayTime=1500\r\nS3PNPDelayTime=2000\r\nStreamCheckTime=1500\r\nShowFrameRate=yes\r\n"
           "ConnectAudio=yes\r\n" +
           extra;
}

void StoreValue(const char* name, const std::string& text) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_CURRENT_USER, kAppKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

void StoreDword(const char* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_CURRENT_USER, kAppKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

LONGLONG FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return -1;
    return (static_cast<LONGLONG>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// One stream of a file as ffprobe reports it (key=value pairs).
typedef std::map<std::string, std::string> Stream;

// What the last Probe heard from ffprobe, for the message of a check that
// finds no stream.
std::string probeOutput;

std::vector<Stream> Probe(const std::string& file) {
    const std::string text = probeOutput = tdrive::RunHost(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,"
        "channels,duration -of default=nw=1 '" +
        tdrive::UnixPathOf(file) + "'");
    std::vector<Stream> streams;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (key == "codec_name" || streams.empty()) streams.emplace_back();
        streams.back()[key] = line.substr(eq + 1);
    }
    return streams;
}

const Stream* StreamOf(const std::vector<Stream>& streams, const std::string& type) {
    for (const Stream& s : streams) {
        auto it = s.find("codec_type");
        if (it != s.end() && it->second == type) return &s;
    }
    return nullptr;
}

// Seconds of PCM sound in the file: its bytes over the byte rate (ffprobe
// gives no duration for PCM in AVI).
double AudioSeconds(const std::string& file) {
    const std::string text = tdrive::RunHost(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=sample_rate,channels,bits_per_sample:packet=size -of "
        "default=nw=1 '" +
        tdrive::UnixPathOf(file) + "'");
    double bytes = 0, rate = 0, channels = 0, bits = 16;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const double value = std::atof(line.c_str() + eq + 1);
        if (key == "size") bytes += value;
        if (key == "sample_rate") rate = value;
        if (key == "channels") channels = value;
        if (key == "bits_per_sample" && value > 0) bits = value;
    }
    return rate > 0 && channels > 0 ? bytes / (rate * channels * bits / 8) : -1;
}

double Number(const Stream& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? -1 : std::atof(it->second.c_str());
}

// The final count on the status bar against the frames in the file. The
// camera counts a frame when it hands it on; one handed on while the graph
// stops (the file already finished downstream) is counted and never written,
// so the file may hold one frame less than the count, never more.
::testing::AssertionResult FileHoldsTheCountedFrames(const Stream& video, long counted) {
    const long n = static_cast<long>(Number(video, "nb_read_frames"));
    if (n == counted || n == counted - 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " frames in the file, " << counted << " counted on the status bar";
}

// Whether the platform pieces recording needs are there (the rig stands in
// for them where the platform lacks them).
bool RecordingPiecesRegistered() {
    HKEY key;
    const char* path = "CLSID\\{BF87B6E1-8C27-11D0-B3F0-00AA003761C5}\\InprocServer32";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    char server[MAX_PATH] = {};
    DWORD size = sizeof server - 1;
    RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(server), &size);
    RegCloseKey(key);
    return std::string(server).find("Tessarin") != std::string::npos;
}

// The whole seconds and tenths of a "Captured ..." status text, -1 when the
// text is another one.
double RecordedSeconds(const std::string& status) {
    if (status.rfind("Captured ", 0) != 0) return -1;
    // "... 2.3sec" while recording, "... in 2.3 sec (...)" at the end.
    size_t end = status.find("sec");
    if (end == std::string::npos) return -1;
    while (end > 0 && status[end - 1] == ' ') --end;
    const size_t start = status.rfind(' ', end - 1);
    if (start == std::string::npos) return -1;
    return std::atof(status.substr(start + 1, end - start - 1).c_str());
}

// The frames of the final "Captured N frames in ..." text, -1 before it.
long FinalFrames(const std::string& status) {
    if (status.rfind("Captured ", 0) != 0 || status.find(" frames in ") == std::string::npos) return -1;
    return std::atol(status.c_str() + 9);
}

class Record : public PreviewApp {
protected:
    void SetUp() override {
        PreviewApp::SetUp();
        // The test prefix always has them; without them nothing here means anything.
        ASSERT_TRUE(RecordingPiecesRegistered()) << "the recording stand-ins are not registered in this prefix";
        file_ = dir_ + "\\capture.avi";
        StoreValue("CaptureFile", file_);
    }
    void TearDown() override {
        KeepWrittenCopies(false);
        DeleteFileA(file_.c_str());
        DeleteFileA((file_ + ".written").c_str());
        PreviewApp::TearDown();
    }
    // The rig's file writer then leaves a copy of each file as it closed it.
    static void KeepWrittenCopies(bool keep) {
        const DWORD value = keep ? 1 : 0;
        RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\TessarinRig", "KeepWrittenCopy", REG_DWORD, &value, sizeof value);
    }
    // Chooses a capture format in the Quick Resolution dialog, as a click on
    // its entry does, and closes the dialog.
    void ChooseFormat(const std::string& entry) {
        ASSERT_TRUE(tdrive::PostCommand(main_, IDM_DEBUG));
        HWND dlg = nullptr;
        ASSERT_TRUE(tdrive::WaitFor(
            [&] { return (dlg = tdrive::FindDialogWithControl(proc_.pid(), IDC_QR_PREVIEWLIST)); }, kWait))
            << Diagnose();
        HWND list = GetDlgItem(dlg, IDC_QR_PREVIEWLIST);
        const LRESULT at = tdrive::SendBounded(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                               reinterpret_cast<LPARAM>(entry.c_str()));
        ASSERT_GE(at, 0) << "no entry \"" << entry << "\"";
        tdrive::SendBounded(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
        tdrive::SendBounded(dlg, WM_COMMAND, MAKEWPARAM(IDC_QR_PREVIEWLIST, LBN_SELCHANGE),
                            reinterpret_cast<LPARAM>(list), 30000);
        tdrive::Post(dlg, WM_COMMAND, IDCANCEL, 0);
        ASSERT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait));
    }
    void StartFlowing() {
        WriteIni("Tessarin.ini", Settings());
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FramesFlow());
    }
    // Start Capture, answered with button at "Ready to Capture".
    void StartCapture(int button = IDOK) {
        ASSERT_TRUE(tdrive::PostCommand(main_, IDM_START_CAPTURE));
        HWND dlg = tdrive::WaitDialog(proc_.pid(), "Ready to Capture", kWait);
        ASSERT_TRUE(dlg) << Diagnose();
        ASSERT_TRUE(tdrive::Click(dlg, button));
        ASSERT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait)) << Diagnose();
    }
    // Waits for the final statistics and gives their frame count.
    long WaitStopped(DWORD timeoutMs = kWait) {
        long frames = -1;
        tdrive::WaitFor([&] { return (frames = FinalFrames(Status())) >= 0; }, timeoutMs, 20);
        return frames;
    }
    std::string file_;
};

// Without a capture file the command asks for one; cancelling records
// nothing and the preview comes back.
TEST_F(Record, NoCaptureFileAsksForOneAndCancelBringsThePreviewBack) {
    RegDeleteKeyValueA(HKEY_CURRENT_USER, kAppKey, "CaptureFile");
    WriteIni("Tessarin.ini", Settings());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(FramesFlow());
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_START_CAPTURE));
    HWND dlg = tdrive::WaitDialog(proc_.pid(), "Set Capture File", kWait);
    ASSERT_TRUE(dlg) << Diagnose();
    ASSERT_TRUE(tdrive::Click(dlg, IDCANCEL));
    ASSERT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait)) << Diagnose();
    EXPECT_TRUE(FramesFlow());
    EXPECT_FALSE(tdrive::FindDialog(proc_.pid(), "Ready to Capture"));
    EXPECT_EQ(0, TraceCount("StartRecord: recording"));
}

// Ten seconds of camera 1 with the microphone, ended by the time limit: the
// file holds every frame the status bar counted, the sound lasts the ten
// seconds, and after the fix-up the picture lasts as long as the sound.
TEST_F(Record, TimeLimitedRecordingWithSoundPlaysInFull) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 10);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    const long frames = WaitStopped(30000);
    ASSERT_GT(frames, 0) << Diagnose();
    EXPECT_TRUE(FramesFlow()) << "the preview did not come back";

    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    const Stream* audio = StreamOf(streams, "audio");
    ASSERT_TRUE(video) << "no video stream in " << file_;
    ASSERT_TRUE(audio) << "no audio stream in " << file_;
    EXPECT_EQ(Number(*video, "width"), 640);
    EXPECT_EQ(Number(*video, "height"), 480);
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
    EXPECT_EQ(audio->at("codec_name").rfind("pcm_", 0), 0u) << audio->at("codec_name");
    const double sound = AudioSeconds(file_);
    EXPECT_NEAR(sound, 10.0, 0.2) << Diagnose();
    const double framePeriod = 10.0 / frames;
    EXPECT_NEAR(Number(*video, "duration"), sound, framePeriod + 0.001);
}

// Cancelling "Ready to Capture" records nothing and the preview returns
// (a rate measured after the question: the one shown before it stays up).
TEST_F(Record, CancelAtReadyToCaptureRecordsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture(IDCANCEL));
    EXPECT_TRUE(FreshFramesFlow());
    const LONGLONG size = FileSize(file_);
    Sleep(500);  // a file that is being written would grow meanwhile
    EXPECT_EQ(size, FileSize(file_));
    EXPECT_EQ(0, TraceCount("StartRecord: recording"));
}

// A time limit of 0 ends the recording at the first tick of the timer; the
// Stop Capture command ends one without a limit.
TEST_F(Record, ZeroTimeLimitStopsAtOnceAndStopCaptureStopsAnother) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 0);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_GE(WaitStopped(), 0) << Diagnose();
    EXPECT_LT(RecordedSeconds(Status()), 1.0) << Status();
    EXPECT_TRUE(FramesFlow());
    ASSERT_NO_FATAL_FAILURE(Exit());

    StoreDword("UseTimeLimit", 0);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_TRUE(tdrive::WaitFor([&] { return RecordedSeconds(Status()) >= 2.0; }, kWait, 50)) << Diagnose();
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_STOP_CAPTURE));
    const long frames = WaitStopped();
    ASSERT_GT(frames, 0) << Diagnose();
    EXPECT_TRUE(FramesFlow());
    const Stream* video = StreamOf(Probe(file_), "video");
    ASSERT_TRUE(video) << "ffprobe said: " << probeOutput << "(file of " << FileSize(file_) << " bytes)";
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
}

// A camera slower than its format announces: after the fix-up the picture
// lasts as long as the sound, and only the video scale changed.
TEST_F(Record, FrameRateFixUpStretchesASlowCameraToTheSound) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 5);
    ASSERT_EQ(0, Camctl("rate 1 20"));
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    const long frames = WaitStopped(30000);
    ASSERT_GT(frames, 0) << Diagnose();
    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    const Stream* audio = StreamOf(streams, "audio");
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(Number(*video, "duration"), AudioSeconds(file_), 5.0 / frames + 0.001);
}

// Unplugging the camera ends the recording with a file that plays; the
// camera's return brings the preview back by itself.
TEST_F(Record, UnplugEndsTheRecordingWithAPlayableFile) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    const std::vector<ListedCamera> cams = ListedCameras();
    ASSERT_FALSE(cams.empty());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_TRUE(tdrive::WaitFor([&] { return RecordedSeconds(Status()) >= 2.0; }, kWait, 50)) << Diagnose();
    SendRemoval(cams[0]);
    ASSERT_EQ(0, Camctl("unplug " + std::to_string(cams[0].number)));
    // The stream fails with the camera, which ends the recording.
    ASSERT_GT(WaitStopped(), 0) << Diagnose();
    const Stream* video = StreamOf(Probe(file_), "video");
    ASSERT_TRUE(video) << "the file does not play; ffprobe said: " << probeOutput;
    EXPECT_GT(Number(*video, "nb_read_frames"), 30);
    ASSERT_EQ(0, Camctl("plug " + std::to_string(cams[0].number)));
    SendArrival(cams[0]);
    EXPECT_TRUE(FramesFlow(30000));
}

// A camera that refuses to start its stream for the recording: the failed
// start is reported with "Stop Record", nothing is taken for a recording,
// and the preview comes back once the camera starts again.
TEST_F(Record, CameraThatDoesNotStartGivesAMessageNotARecording) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    const std::vector<ListedCamera> cams = ListedCameras();
    ASSERT_FALSE(cams.empty());
    ASSERT_EQ(0, Camctl("fail-run " + std::to_string(cams[0].number) + " 1"));
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_START_CAPTURE));
    HWND box = nullptr;
    ASSERT_TRUE(tdrive::WaitFor(
        [&] {
            if (HWND dlg = tdrive::FindDialog(proc_.pid(), "Ready to Capture")) tdrive::Click(dlg, IDOK);
            return (box = ErrorBox()) != nullptr;
        },
        kWait))
        << Diagnose();
    EXPECT_EQ(0u, ErrorText().find("Stop Record")) << ErrorText();
    EXPECT_EQ(0, TraceCount("StartRecord: recording")) << Status();
    EXPECT_NE(0u, Status().rfind("Captured ", 0)) << Status();
    tdrive::Post(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(FramesFlow()) << "the preview did not come back";
}

// A camera pulled out while "Ready to Capture" waits for the answer: the
// graph gives up on it, so OK starts no recording of a failed graph but
// reports the end with "Stop Record".
TEST_F(Record, CameraPulledOutAtTheQuestionStartsNoRecording) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    const std::vector<ListedCamera> cams = ListedCameras();
    ASSERT_FALSE(cams.empty());
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_START_CAPTURE));
    HWND dlg = tdrive::WaitDialog(proc_.pid(), "Ready to Capture", kWait);
    ASSERT_TRUE(dlg) << Diagnose();
    ASSERT_EQ(0, Camctl("unplug " + std::to_string(cams[0].number)));
    ASSERT_TRUE(TraceReaches("CaptureErrorHandle start", 1)) << "the graph did not give up on the camera";
    ASSERT_TRUE(tdrive::Click(dlg, IDOK));
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    EXPECT_EQ(0u, ErrorText().find("Stop Record")) << ErrorText();
    EXPECT_EQ(0, TraceCount("StartRecord: recording")) << Status();
    EXPECT_NE(0u, Status().rfind("Captured ", 0)) << Status();
}

// A full disk ends the recording with "Stop Record" and the system's text
// for a full disk; the file plays up to where it stopped and the preview
// returns. The drive is a small tmpfs given to Wine as T:.
TEST_F(Record, FullDiskStopsWithTheMessageAndKeepsWhatWasWritten) {
    const std::string mountPoint = "/tmp/tessarin-full-" + std::to_string(GetCurrentProcessId());
    const std::string mounted =
        tdrive::RunHost("mkdir -p " + mountPoint + " && mount -t tmpfs -o size=6m tmpfs " + mountPoint +
                        " && ln -sfn " + mountPoint + " $WINEPREFIX/dosdevices/t: && echo mounted");
    ASSERT_NE(std::string::npos, mounted.find("mounted")) << mounted;
    struct Unmount {
        std::string point;
        ~Unmount() {
            tdrive::RunHost("rm -f $WINEPREFIX/dosdevices/t: ; umount " + point + " ; rmdir " + point + " ; echo");
        }
    } unmount{mountPoint};

    file_ = "T:\\capture.avi";
    StoreValue("CaptureFile", file_);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_GE(WaitStopped(30000), 0) << Diagnose();
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    char diskFull[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_DISK_FULL, 0, diskFull,
                   sizeof diskFull, nullptr);
    EXPECT_EQ(0u, ErrorText().find("Stop Record")) << ErrorText();
    EXPECT_NE(std::string::npos, ErrorText().find(std::string(diskFull).substr(0, 10))) << ErrorText();
    tdrive::Post(ErrorBox(), WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(FramesFlow());
    const Stream* video = StreamOf(Probe(file_), "video");
    ASSERT_TRUE(video) << "the file does not play; ffprobe said: " << probeOutput;
    EXPECT_GT(Number(*video, "nb_read_frames"), 0);
}

// The same ten seconds in MJPG at 1280x720: every compressed frame the
// status bar counted is in the file, at the chosen size, with the sound.
TEST_F(Record, MjpgHdRecordingKeepsEveryFrame) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 10);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(ChooseFormat("1280 x  720 - JPG"));
    ASSERT_TRUE(FramesFlow()) << Diagnose();
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    const long frames = WaitStopped(30000);
    ASSERT_GT(frames, 0) << Diagnose();

    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    const Stream* audio = StreamOf(streams, "audio");
    ASSERT_TRUE(video && audio) << "streams missing in " << file_;
    EXPECT_EQ("mjpeg", video->at("codec_name"));
    EXPECT_EQ(Number(*video, "width"), 1280);
    EXPECT_EQ(Number(*video, "height"), 720);
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
    EXPECT_NEAR(AudioSeconds(file_), 10.0, 0.2) << Diagnose();
}

// Escape ends a recording as Stop Capture does.
TEST_F(Record, EscapeStopsARecording) {
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_TRUE(tdrive::WaitFor([&] { return RecordedSeconds(Status()) >= 1.0; }, kWait, 50)) << Diagnose();
    // A real key press: the program asks the keyboard whether Escape went down.
    long frames = -1;
    ASSERT_TRUE(tdrive::WaitFor(
        [&] {
            SetForegroundWindow(main_);
            INPUT keys[2] = {};
            keys[0].type = keys[1].type = INPUT_KEYBOARD;
            keys[0].ki.wVk = keys[1].ki.wVk = VK_ESCAPE;
            keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
            SendInput(2, keys, sizeof keys[0]);
            return tdrive::WaitFor([&] { return (frames = FinalFrames(Status())) >= 0; }, 1000, 20);
        },
        kWait, 0))
        << Diagnose();
    EXPECT_TRUE(FramesFlow());
    const Stream* video = StreamOf(Probe(file_), "video");
    ASSERT_TRUE(video) << "ffprobe said: " << probeOutput << "(file of " << FileSize(file_) << " bytes)";
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
}

// A camera without stream control of its own: nothing reaches the file
// while "Ready to Capture" is up, and the recording runs once it is
// answered. (Behind the Smart Tee the builder holds the tee's capture pin,
// so the graph runs held; only a graph where no pin can hold the capture
// waits paused.)
TEST_F(Record, CameraWithoutStreamControlRecordsNothingBeforeTheQuestionIsAnswered) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 3);
    ASSERT_EQ(0, Camctl("streamctl 1 off"));
    ASSERT_EQ(0, Camctl("streamctl 2 off"));
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_START_CAPTURE));
    HWND dlg = tdrive::WaitDialog(proc_.pid(), "Ready to Capture", kWait);
    ASSERT_TRUE(dlg) << Diagnose();
    const LONGLONG before = FileSize(file_);
    Sleep(1000);  // a running graph would write frames meanwhile
    EXPECT_EQ(before, FileSize(file_)) << "the file grew before the question was answered";
    ASSERT_TRUE(tdrive::Click(dlg, IDOK));
    const long frames = WaitStopped(30000);
    ASSERT_GT(frames, 0) << Diagnose();
    EXPECT_TRUE(FramesFlow());

    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    ASSERT_TRUE(video && StreamOf(streams, "audio"));
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
    EXPECT_NEAR(AudioSeconds(file_), 3.0, 0.2) << Diagnose();
}

// The fix-up changes nothing but the video scale: the file as the writer
// closed it and the file afterwards differ only in bytes 128..131.
TEST_F(Record, FrameRateFixUpWritesOnlyTheVideoScale) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 3);
    KeepWrittenCopies(true);
    ASSERT_EQ(0, Camctl("rate 1 20"));
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_GT(WaitStopped(30000), 0) << Diagnose();

    auto bytesOf = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    const std::string written = bytesOf(file_ + ".written"), fixed = bytesOf(file_);
    ASSERT_GT(written.size(), 1024u) << "the writer left no copy";
    ASSERT_EQ(written.size(), fixed.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < written.size() && changed.size() < 16; ++i)
        if (written[i] != fixed[i]) changed.push_back(i);
    ASSERT_FALSE(changed.empty()) << "a camera at 20 fps announcing 30 needs a new scale";
    for (size_t at : changed) EXPECT_TRUE(at >= 128 && at <= 131) << "byte " << at << " changed";
}

// Without sound the fix-up takes the rate from the recording's own time:
// the picture lasts as long as the recording took.
TEST_F(Record, VideoOnlyRecordingTakesItsRateFromTheRecordingTime) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 4);
    StoreDword("CaptureAudio", 0);
    ASSERT_EQ(0, Camctl("rate 1 20"));
    std::string settings = Settings();
    settings.replace(settings.find("ConnectAudio=yes"), 16, "ConnectAudio=no");
    WriteIni("Tessarin.ini", settings);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(FramesFlow());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    const long frames = WaitStopped(30000);
    ASSERT_GT(frames, 0) << Diagnose();
    const double seconds = RecordedSeconds(Status());
    ASSERT_GT(seconds, 3.0) << Status();
    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    ASSERT_TRUE(video);
    EXPECT_FALSE(StreamOf(streams, "audio"));
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
    // Announced 30 fps but delivered 20: unmended, the picture would last
    // two thirds of the time.
    EXPECT_NEAR(Number(*video, "duration"), seconds, 0.25) << Status();
}

// A camera whose dropped-frame counters fail: the statistics never count a
// first frame, and the fix-up still rates the video-only file by the time
// the recording took (four seconds by the time limit).
TEST_F(Record, VideoOnlyRecordingWithoutFrameCountersKeepsItsRate) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 4);
    StoreDword("CaptureAudio", 0);
    ASSERT_EQ(0, Camctl("rate 1 20"));
    ASSERT_EQ(0, Camctl("counters 1 fail"));
    std::string settings = Settings();
    settings.replace(settings.find("ConnectAudio=yes"), 16, "ConnectAudio=no");
    // The stream watchdog counts frames with the same counters; it stays out
    // of this recording.
    settings.replace(settings.find("StreamCheckTime=1500"), 20, "StreamCheckTime=600000");
    WriteIni("Tessarin.ini", settings);
    ASSERT_NO_FATAL_FAILURE(Start());
    // No frame rate can show without counters: the preview's build is the sign.
    ASSERT_TRUE(TraceReaches("RenderStream Success", 1));
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_TRUE(TraceReaches("StopRecord: stopped", 1, 30000));
    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    ASSERT_TRUE(video) << "no video stream in " << file_;
    EXPECT_GT(Number(*video, "nb_read_frames"), 40);
    // Unmended, the time since the machine started would be the recording
    // time; announced 30 fps would also show as two thirds of the time.
    EXPECT_NEAR(Number(*video, "duration"), 4.0, 0.3);
}

// Audio Format: a format chosen in the platform's format chooser is the
// format of the recorded sound (44.1 kHz mono instead of the microphone's
// stereo; the platform's chooser here offers no 48 kHz).
TEST_F(Record, AudioFormatChosenInTheDialogIsRecorded) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 2);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_AUDIO_FORMAT));
    const int kAttributes = 102;  // the chooser's list of rates, sizes and channels
    HWND dlg = nullptr;
    ASSERT_TRUE(tdrive::WaitFor([&] { return (dlg = tdrive::FindDialogWithControl(proc_.pid(), kAttributes)); }, kWait))
        << Diagnose();
    HWND attributes = GetDlgItem(dlg, kAttributes);
    const char kWanted[] = "44100 Hz; 16 bits; Mono";
    const LRESULT at =
        tdrive::SendBounded(attributes, CB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(kWanted));
    if (at < 0) {
        std::string offered;
        const LRESULT n = tdrive::SendBounded(attributes, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < n; ++i) {
            wchar_t text[256] = L"";
            SendMessageW(attributes, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            offered += "\n  " + std::string(text, text + wcslen(text));
        }
        FAIL() << "the chooser offers no " << kWanted << "; it offers:" << offered;
    }
    tdrive::SendBounded(attributes, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    tdrive::SendBounded(dlg, WM_COMMAND, MAKEWPARAM(kAttributes, CBN_SELCHANGE), reinterpret_cast<LPARAM>(attributes));
    ASSERT_TRUE(tdrive::Click(dlg, IDOK));
    ASSERT_TRUE(tdrive::WaitFor([&] { return !IsWindow(dlg); }, kWait));
    ASSERT_TRUE(FramesFlow()) << Diagnose();

    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_GT(WaitStopped(30000), 0) << Diagnose();
    const Stream* audio = StreamOf(Probe(file_), "audio");
    ASSERT_TRUE(audio);
    EXPECT_EQ(Number(*audio, "sample_rate"), 44100);
    EXPECT_EQ(Number(*audio, "channels"), 1);
    EXPECT_NEAR(AudioSeconds(file_), 2.0, 0.2);

    // The program closed while the chooser is up (its microphone released
    // under it) ends cleanly.
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_AUDIO_FORMAT));
    ASSERT_TRUE(
        tdrive::WaitFor([&] { return tdrive::FindDialogWithControl(proc_.pid(), kAttributes) != nullptr; }, kWait));
    ASSERT_NO_FATAL_FAILURE(Exit());
}

// The whole file's bytes, or empty.
std::vector<unsigned char> FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Mounts a small tmpfs as Wine's drive T: for as long as it lives.
struct FullDrive {
    explicit FullDrive(const std::string& size)
        : point_("/tmp/tessarin-full-" + std::to_string(GetCurrentProcessId())) {
        const std::string out =
            tdrive::RunHost("mkdir -p " + point_ + " && mount -t tmpfs -o size=" + size + " tmpfs " + point_ +
                            " && ln -sfn " + point_ + " $WINEPREFIX/dosdevices/t: && echo mounted");
        mounted = out.find("mounted") != std::string::npos;
        if (!mounted) why = out;
    }
    ~FullDrive() {
        tdrive::RunHost("rm -f $WINEPREFIX/dosdevices/t: ; umount " + point_ + " ; rmdir " + point_ + " ; echo");
    }
    bool mounted = false;
    std::string why;

private:
    std::string point_;
};

// Recording from the virtual MPEG-2 camera with MPEG-2 capture switched on
// (command 58): the camera's program stream goes into the dump file as it is.
class Mpeg2Record : public Record {
protected:
    void SetUp() override {
        Record::SetUp();
        if (HasFatalFailure()) return;
        // The test prefix always has them.
        ASSERT_TRUE(Mpeg2PiecesRegistered()) << "the MPEG-2 devices and stand-ins are not registered in this prefix";
        ASSERT_EQ(0, Camctl("mpeg2 on"));
        file_ = dir_ + "\\capture.mpg";
        StoreValue("CaptureFile", file_);
        StoreValue("VideoDevice2",
                   "@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\" +
                       Narrow(rig::GuidString(rig::FindMpeg2Device(rig::Mpeg2DeviceId::Camera)->clsid)));
    }
    static bool Mpeg2PiecesRegistered() {
        ComPtr<IUnknown> probe;
        const CLSID& dump = {0x36A5F770, 0xFE4C, 0x11CE, {0xA8, 0xED, 0x00, 0xAA, 0x00, 0x2F, 0xEA, 0xB5}};
        if (FAILED(CoCreateInstance(dump, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, probe.OutVoid()))) return false;
        probe.Reset();
        return SUCCEEDED(CoCreateInstance(rig::FindMpeg2Device(rig::Mpeg2DeviceId::Camera)->clsid, nullptr,
                                          CLSCTX_INPROC_SERVER, IID_IUnknown, probe.OutVoid()));
    }
    static std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
    // Starts the program on the MPEG-2 camera with MPEG-2 capture on.
    void StartMpeg2() {
        WriteIni("Tessarin.ini", Settings());
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(TraceReaches("RenderStream Success", 1)) << "no preview of the MPEG-2 camera";
        ASSERT_TRUE(tdrive::PostCommand(main_, IDM_MPEG2_CAPTURE));
        ASSERT_TRUE(TraceReaches("RenderStream Success", 2)) << "no preview after switching MPEG-2 capture on";
    }
    // The file holds exactly what the camera's capture pin handed on.
    void ExpectDeliveredBytes() {
        const rig::Mpeg2Delivery delivered = rig::ReadMpeg2Delivery();
        const std::vector<unsigned char> bytes = FileBytes(file_);
        EXPECT_GT(delivered.bytes, 0u);
        EXPECT_EQ(delivered.bytes, bytes.size());
        EXPECT_EQ(delivered.crc, rig::Crc32(bytes.data(), bytes.size())) << "the file's bytes differ from the camera's";
    }
    std::string FormatOf(const std::string& file) {
        return tdrive::RunHost("ffprobe -v error -show_entries format=format_name,duration -of default=nw=1 '" +
                               tdrive::UnixPathOf(file) + "'");
    }
};

// Ten seconds of the MPEG-2 camera: an MPEG-2 program stream with the clip's
// picture size that lasts the ten seconds, byte for byte what the camera
// delivered.
TEST_F(Mpeg2Record, TenSecondsOfProgramStreamLandInTheFileAsDelivered) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 10);
    ASSERT_NO_FATAL_FAILURE(StartMpeg2());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_TRUE(TraceReaches("StopRecord: stopped", 1, 30000));
    ASSERT_NO_FATAL_FAILURE(ExpectDeliveredBytes());

    const std::vector<Stream> streams = Probe(file_);
    const Stream* video = StreamOf(streams, "video");
    ASSERT_TRUE(video) << "no video stream in " << file_;
    EXPECT_EQ("mpeg2video", video->at("codec_name"));
    EXPECT_EQ(Number(*video, "width"), 320);
    EXPECT_EQ(Number(*video, "height"), 240);
    const Stream* audio = StreamOf(streams, "audio");
    ASSERT_TRUE(audio) << "no audio stream in " << file_;
    const std::string format = FormatOf(file_);
    EXPECT_NE(std::string::npos, format.find("format_name=mpeg")) << format;
    const size_t at = format.find("duration=");
    ASSERT_NE(std::string::npos, at) << format;
    EXPECT_NEAR(std::atof(format.c_str() + at + 9), 10.0, 0.5) << format;
    EXPECT_EQ(0, TraceCount("CaptureErrorHandle"));
}

// Command 58 twice on camera 1, which has no MPEG-2 stream: with MPEG-2
// capture on, Start Capture says the capture stream cannot be rendered and
// records nothing (no question, no file), and the preview comes back;
// switched off again, the next recording is an AVI as before.
TEST_F(Record, Mpeg2CaptureOffAgainRecordsAvi) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 2);
    file_ = dir_ + "\\capture.mpg";
    StoreValue("CaptureFile", file_);
    ASSERT_NO_FATAL_FAILURE(StartFlowing());
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_MPEG2_CAPTURE));
    ASSERT_TRUE(TraceReaches("RenderStream Success", 2));
    ASSERT_TRUE(FramesFlow());
    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_START_CAPTURE));
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    EXPECT_EQ("Cannot render video capture stream", ErrorText());
    ASSERT_TRUE(TraceReaches("RenderStream Success", 3)) << "the preview did not come back";
    EXPECT_FALSE(tdrive::FindDialog(proc_.pid(), "Ready to Capture"));
    EXPECT_EQ(0, TraceCount("StartRecord: recording"));
    EXPECT_LE(FileSize(file_), 0) << "a camera without an MPEG-2 stream filled the dump file";
    tdrive::Post(ErrorBox(), WM_COMMAND, IDOK, 0);

    ASSERT_TRUE(tdrive::PostCommand(main_, IDM_MPEG2_CAPTURE));
    ASSERT_TRUE(TraceReaches("RenderStream Success", 4));  // the failed build rebuilt the preview once
    ASSERT_TRUE(FramesFlow());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    const long frames = WaitStopped(30000);
    ASSERT_GT(frames, 0) << Diagnose();
    const Stream* video = StreamOf(Probe(file_), "video");
    ASSERT_TRUE(video) << "no AVI video in " << file_;
    EXPECT_EQ(Number(*video, "width"), 640);
    EXPECT_TRUE(FileHoldsTheCountedFrames(*video, frames));
    const std::vector<unsigned char> head = FileBytes(file_);
    ASSERT_GE(head.size(), 12u);
    EXPECT_EQ("RIFF", std::string(head.begin(), head.begin() + 4));
    EXPECT_EQ("AVI ", std::string(head.begin() + 8, head.begin() + 12));
}

// A camera whose stream is cut mid-packet or carries garbage: the program
// records it without harm, byte for byte.
TEST_F(Mpeg2Record, DamagedStreamIsRecordedAsDeliveredWithoutHarm) {
    StoreDword("UseTimeLimit", 1);
    StoreDword("TimeLimit", 3);
    for (const char* damage : {"cut", "garbage"}) {
        SCOPED_TRACE(damage);
        ASSERT_EQ(0, Camctl(std::string("mpeg2 damage ") + damage));
        ASSERT_NO_FATAL_FAILURE(StartMpeg2());
        ASSERT_NO_FATAL_FAILURE(StartCapture());
        ASSERT_TRUE(TraceReaches("StopRecord: stopped", 1, 30000));
        EXPECT_TRUE(proc_.Running());
        ASSERT_NO_FATAL_FAILURE(ExpectDeliveredBytes());
        ASSERT_NO_FATAL_FAILURE(Exit());
    }
}

// The dump file on a full drive ends the recording as a full disk ends an
// AVI recording: "Stop Record" with the system's text, the preview back.
TEST_F(Mpeg2Record, FullDriveEndsTheRecordingWithTheMessage) {
    FullDrive drive("2m");
    ASSERT_TRUE(drive.mounted) << drive.why;
    file_ = "T:\\capture.mpg";
    StoreValue("CaptureFile", file_);
    ASSERT_NO_FATAL_FAILURE(StartMpeg2());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_TRUE(TraceReaches("StopRecord: stopped", 1, 60000));
    ASSERT_TRUE(tdrive::WaitFor([&] { return ErrorBox() != nullptr; }, kWait)) << Diagnose();
    char diskFull[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_DISK_FULL, 0, diskFull,
                   sizeof diskFull, nullptr);
    EXPECT_EQ(0u, ErrorText().find("Stop Record")) << ErrorText();
    EXPECT_NE(std::string::npos, ErrorText().find(std::string(diskFull).substr(0, 10))) << ErrorText();
    tdrive::Post(ErrorBox(), WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(TraceReaches("RenderStream Success", 3)) << "the preview did not come back";
    EXPECT_NE(std::string::npos, FormatOf(file_).find("format_name=mpeg")) << "what was written does not play";
}

}  // namespace
}  // namespace previewtest
