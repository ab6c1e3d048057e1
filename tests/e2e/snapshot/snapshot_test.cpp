// Snapshots in the real program: the still pin's images (camera 2, no vendor
// set) and copies of the preview stream, their files, names and pictures,
// retries, bursts and an unplug with a still on its way.
#include <windows.h>

#include <dbt.h>

#include <set>
#include <fstream>
#include <string>

#include "snapshot_fixture.h"

namespace snaptest {
namespace {

using previewtest::kWait;

// Compared for equality with the whole error text, so the missing space after the comma has to
// stay.
const char kNotReady[] = "Preview not ready,can't snapshot";
const char kRetryTrace[] = "Preview not ready,retry snapshot";

// The number is padded to four digits, so Name(7, "bmp") gives IMG_0007.bmp. The padding also
// makes name order the same as number order, which the burst tests rely on.
std::string Name(int n, const char* ext) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "IMG_%04d.%s", n, ext);
    return buf;
}

// SetUp only prepares the settings and the camera choice. Each test starts the preview itself,
// which leaves it room to change camera 2 through Camctl first.
class StillPin : public SnapshotApp {
protected:
    void SetUp() override {
        SnapshotApp::SetUp();
        WriteSettings("");
        RememberCamera(2);
    }
    // Chooses still format i and waits until the stream runs again.
    void ChooseStillFormat(int i) {
        // The command ids of the still formats are consecutive, so i counts from 0 at the first
        // one.
        ASSERT_TRUE(tdrive::PostCommand(main_, kIdFirstStillFormat + i));
        ASSERT_TRUE(FramesFlow());
    }
    // One snapshot; waits for the still and the file.
    void TakeOne(size_t filesAfter) {
        // Read before the snapshot, so the wait is for one more than had already been delivered:
        // with 3 delivered, it waits for 4. Read afterwards, the count could already include the
        // new still and the wait would time out.
        const DWORD before = rig::ReadStillRecord(2).delivered;
        ASSERT_NO_FATAL_FAILURE(Snapshot());
        ASSERT_TRUE(StillsReach(2, before + 1));
        // filesAfter is the total in the image folder, not the number added. The still's arrival
        // and its file are separate events, so both are awaited.
        ASSERT_TRUE(ImagesReach(filesAfter));
    }
};

TEST_F(StillPin, DefaultFormatWritesOneUprightBmp) {
    // A failed ASSERT inside a helper only returns from that helper. The wrapper makes the test
    // itself stop as well.
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    ASSERT_NO_FATAL_FAILURE(TakeOne(1));
    const rig::StillRecord still = rig::ReadStillRecord(2);
    ASSERT_EQ(std::vector<std::string>{"IMG_0001.bmp"}, Images());

    const std::string data = ReadWholeFile(ImagePath("IMG_0001.bmp"));
    // At 24 bits a 640x480 picture has 640 * 480 * 3 = 921600 bytes of pixels, and its rows of
    // 1920 bytes need no padding. An exact size match therefore rules out a file cut short.
    EXPECT_EQ(kBmp640x480Bytes, data.size());
    const Bmp bmp = ParseBmp(data);
    ASSERT_TRUE(bmp.ok);
    EXPECT_EQ(24, bmp.bits);
    // The first stored row is the picture's bottom row: read top-down, the
    // code strip at the top gives the frame the camera sent.
    EXPECT_EQ(static_cast<long long>(still.frame), FrameNumberOf(bmp));

    // hostImg_ and img_ are the same folder seen from the host and from Windows, so what a host
    // tool writes there can be read back here.
    const std::string out = hostImg_ + "/identify.txt";
    ASSERT_EQ(0, HostRun("identify -format '%m %w %h %z %[channels]' " + HostImagePath("IMG_0001.bmp") + " > " + out));
    // A second opinion from a reader that shares no code with ParseBmp. %z is the depth of one
    // channel, so 8 here agrees with the 24 bits above.
    EXPECT_EQ("BMP3 640 480 8 srgb", ReadWholeFile(img_ + "\\identify.txt"));
    DeleteFileA((img_ + "\\identify.txt").c_str());
}

TEST_F(StillPin, StillFormatDecidesTheFile) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());

    // YUY2: converted, turned upright, written as BMP.
    ASSERT_NO_FATAL_FAILURE(ChooseStillFormat(kStillYuy2_640));
    ASSERT_NO_FATAL_FAILURE(TakeOne(1));
    // Kept now, because the next still changes the record that the picture is compared with.
    const rig::StillRecord yuy2 = rig::ReadStillRecord(2);
    const Bmp bmp = ParseBmp(ReadWholeFile(ImagePath("IMG_0001.bmp")));
    ASSERT_TRUE(bmp.ok) << Diagnose();
    EXPECT_EQ(640, bmp.width);
    EXPECT_EQ(480, bmp.height);
    EXPECT_EQ(static_cast<long long>(yuy2.frame), FrameNumberOf(bmp));

    // MJPG: the camera's JPEG data as delivered, whatever StiFormat says,
    // and nothing of the buffer past it (stale bytes of earlier pictures).
    ASSERT_NO_FATAL_FAILURE(ChooseStillFormat(kStillMjpg_640));
    ASSERT_NO_FATAL_FAILURE(TakeOne(2));
    const rig::StillRecord mjpg = rig::ReadStillRecord(2);
    // Each extension has its own numbering: the first JPEG is again 0001 although IMG_0001.bmp
    // exists.
    ASSERT_EQ((std::vector<std::string>{"IMG_0001.bmp", "IMG_0001.jpg"}), Images());
    const std::string jpg = ReadWholeFile(ImagePath("IMG_0001.jpg"));
    // The size check that follows proves something only if the buffer is larger than the picture
    // in it. With equal sizes, a program that saved the whole buffer would pass too.
    EXPECT_GT(mjpg.bufferBytes, mjpg.dataBytes);
    EXPECT_EQ(mjpg.dataBytes, jpg.size());
    // Must stop the test here: with fewer than two bytes, size() - 2 below would wrap round and
    // substr would throw.
    ASSERT_GE(jpg.size(), 4u);
    // A JPEG stream starts with the marker FF D8 and ends with FF D9, so these two checks catch a
    // file that starts late or has bytes after its end.
    EXPECT_EQ("\xFF\xD8", jpg.substr(0, 2));
    EXPECT_EQ("\xFF\xD9", jpg.substr(jpg.size() - 2));
    // The rig's CRC covers the whole buffer: the file's bytes followed by
    // the buffer's 0xA5 filler.
    const std::string filler(mjpg.bufferBytes - mjpg.dataBytes, '\xA5');
    EXPECT_EQ(mjpg.crc, rig::Crc32Continue(rig::Crc32(jpg.data(), jpg.size()), filler.data(), filler.size()));
    ASSERT_EQ(0, HostRun("djpeg -bmp -outfile " + hostImg_ + "/decoded.bmp " + HostImagePath("IMG_0001.jpg")));
    const Bmp decoded = ParseBmp(ReadWholeFile(img_ + "\\decoded.bmp"));
    DeleteFileA((img_ + "\\decoded.bmp").c_str());
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(640, decoded.width);
    EXPECT_EQ(static_cast<long long>(mjpg.frame), FrameNumberOf(decoded));
}

// The snapshots are requested without waiting for a still or a file in between, so a dropped or
// merged request shows up as a missing file.
TEST_F(StillPin, BurstOfTwentyGivesTwentyWholeFiles) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    const DWORD before = rig::ReadStillRecord(2).delivered;
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(Snapshot());
    ASSERT_TRUE(StillsReach(2, before + 20, 30000));
    ASSERT_TRUE(ImagesReach(20));
    const auto names = Images();
    // Fatal, because the loop indexes names up to 19.
    ASSERT_EQ(20u, names.size());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(Name(i + 1, "bmp"), names[i]);
        const std::string data = ReadWholeFile(ImagePath(names[i]));
        EXPECT_EQ(kBmp640x480Bytes, data.size());
        // A negative frame number means that the code strip could not be read, so this catches
        // damaged pixels in a file of the right size.
        EXPECT_GE(FrameNumberOf(ParseBmp(data)), 0);
    }
}

TEST_F(StillPin, UnplugWithStillsInFlightLeavesOnlyWholeFiles) {
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    // Taken while the camera is still plugged in, since the removal and arrival messages both need
    // its entry.
    const auto cams = previewtest::ListedCameras();
    previewtest::ListedCamera cam2;
    for (const auto& c : cams)
        if (c.number == 2) cam2 = c;
    ASSERT_EQ(2, cam2.number);

    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(Snapshot());
    ASSERT_NO_FATAL_FAILURE(SendRemoval(cam2));
    ASSERT_EQ(0, previewtest::Camctl("unplug 2"));
    ASSERT_TRUE(StatusBecomes(previewtest::kPlugInHint));
    // How many of the five stills get saved depends on timing, so the number is not checked, and
    // none at all would pass. Each file that does exist must be whole.
    for (const auto& name : Images()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kBmp640x480Bytes, ReadWholeFile(ImagePath(name)).size());
    }

    ASSERT_EQ(0, previewtest::Camctl("plug 2"));
    ASSERT_NO_FATAL_FAILURE(SendArrival(cam2));
    ASSERT_TRUE(FramesFlow());
    ASSERT_TRUE(proc_.Running());
    // Counted afresh because the number left by the unplug varies: with 3 files there, TakeOne
    // waits for 4.
    const size_t had = Images().size();
    ASSERT_NO_FATAL_FAILURE(TakeOne(had + 1));
}

TEST_F(StillPin, NoStillFormatsMeansNoStillIsTakenAndNoShutterSounds) {
    ASSERT_EQ(0, previewtest::Camctl("stills 2 nv12"));
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    const DWORD before = rig::ReadStillRecord(2).delivered;
    ASSERT_NO_FATAL_FAILURE(Snapshot());
    // With no still format to write it in, no still is asked for.
    ASSERT_TRUE(TraceReaches("no still taken", 1));
    // These checks for nothing mean something only after the trace awaited above. Made earlier,
    // they could pass merely because the command had not run yet.
    EXPECT_EQ(0, TraceCount("Shutter"));
    EXPECT_EQ(before, rig::ReadStillRecord(2).delivered);
    EXPECT_TRUE(Images().empty());
    EXPECT_TRUE(proc_.Running());
}

TEST_F(StillPin, TopDownStillIsWrittenUpright) {
    ASSERT_EQ(0, previewtest::Camctl("stills 2 top-down"));
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    ASSERT_NO_FATAL_FAILURE(TakeOne(1));
    const rig::StillRecord still = rig::ReadStillRecord(2);
    const std::string data = ReadWholeFile(ImagePath("IMG_0001.bmp"));
    EXPECT_EQ(kBmp640x480Bytes, data.size());
    const Bmp bmp = ParseBmp(data);
    ASSERT_TRUE(bmp.ok);
    // In a BMP header a negative height marks rows stored top-down, so a positive 480 is expected
    // together with the right frame number.
    EXPECT_EQ(480, bmp.height);
    EXPECT_EQ(static_cast<long long>(still.frame), FrameNumberOf(bmp));
}

// ---------------------------------------------------------------- preview stream

class PreviewStream : public SnapshotApp {
protected:
    // Call it before the program starts. Both format cases and the retry tests use StiMethod=1,
    // which copies the preview stream instead of using the still pin.
    void Use(const char* format) {
        WriteSettings(std::string("[Still]\r\nStiMethod=1\r\nStiFormat=") + format + "\r\n");
    }
};

TEST_F(PreviewStream, StiFormatDecidesJpegOrBmp) {
    struct Case {
        const char* format;
        const char* ext;
    } cases[] = {{"jpg", "jpg"}, {"bmp", "bmp"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Use(c.format);
        ASSERT_NO_FATAL_FAILURE(StartPreviewing());
        // The picture of the first round stays in the folder, so the second round starts with 1
        // file and waits for 2. Its name still has number 1, because the extension differs.
        const size_t had = Images().size();
        ASSERT_NO_FATAL_FAILURE(Snapshot());
        ASSERT_TRUE(ImagesReach(had + 1));
        const std::string name = Name(1, c.ext);
        // The file is written whole before the name shows? Wait for its size.
        std::string data;
        // A JPEG's final size is not known beforehand, so this only waits until there is more than
        // a stub. The decoding below is the real check.
        tdrive::WaitFor([&] { return (data = ReadWholeFile(ImagePath(name))).size() > 1000; }, kWait);
        Bmp picture;
        if (std::string(c.ext) == "jpg") {
            ASSERT_EQ(0, HostRun("djpeg -bmp -outfile " + hostImg_ + "/decoded.bmp " + HostImagePath(name)));
            picture = ParseBmp(ReadWholeFile(img_ + "\\decoded.bmp"));
            DeleteFileA((img_ + "\\decoded.bmp").c_str());
        } else {
            tdrive::WaitFor([&] { return (data = ReadWholeFile(ImagePath(name))).size() >= kBmp640x480Bytes; }, kWait);
            EXPECT_EQ(kBmp640x480Bytes, data.size());
            picture = ParseBmp(data);
        }
        ASSERT_TRUE(picture.ok);
        EXPECT_EQ(640, picture.width);
        EXPECT_EQ(480, picture.height);
        EXPECT_GE(FrameNumberOf(picture), 0) << "picture upside down or damaged";
        ASSERT_NO_FATAL_FAILURE(Exit());
    }
}

TEST_F(PreviewStream, SnapshotBeforeTheFirstFrameIsRetriedUntilOneComes) {
    Use("bmp");
    // Stalled before the start, so that no frame has arrived when the snapshot is asked for.
    ASSERT_EQ(0, previewtest::Camctl("stall 1"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 1, previewtest::kStartWait));
    ASSERT_NO_FATAL_FAILURE(Snapshot());
    ASSERT_TRUE(TraceReaches(kRetryTrace, 1));
    EXPECT_TRUE(Images().empty());
    ASSERT_EQ(0, previewtest::Camctl("flow 1"));
    ASSERT_TRUE(ImagesReach(1));
    EXPECT_EQ(std::vector<std::string>{"IMG_0001.bmp"}, Images());
    // A snapshot that succeeds on a retry must not leave an error message behind.
    EXPECT_TRUE(ErrorText().empty());
}

TEST_F(PreviewStream, StalledCameraGivesUpAfterFiveAttemptsWithOneMessage) {
    Use("jpg");
    ASSERT_EQ(0, previewtest::Camctl("stall 1"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 1, previewtest::kStartWait));
    ASSERT_NO_FATAL_FAILURE(Snapshot());
    std::string text;
    ASSERT_TRUE(tdrive::WaitFor([&] { return (text = ErrorText()) == kNotReady; }, 20000)) << text << Diagnose();
    // Attempts one to four each trace a retry; the fifth shows the message instead. Five attempts
    // therefore give four traces.
    EXPECT_EQ(4, TraceCount(kRetryTrace));
    EXPECT_TRUE(Images().empty());
}

TEST_F(PreviewStream, StoppingThePreviewCancelsAPendingRetry) {
    Use("jpg");
    ASSERT_EQ(0, previewtest::Camctl("stall 1"));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(TraceReaches("Start Preview Ready", 1, previewtest::kStartWait));
    ASSERT_NO_FATAL_FAILURE(Snapshot());
    // Makes sure a retry is really pending before the preview is switched off.
    ASSERT_TRUE(TraceReaches(kRetryTrace, 1));
    // Preview off; answered once the command has run.
    bool answered = false;
    tdrive::SendBounded(main_, WM_COMMAND, kIdPreview, 0, kWait, &answered);
    ASSERT_TRUE(answered) << Diagnose();
    ASSERT_EQ(0, previewtest::Camctl("flow 1"));
    // A retry would have come 1.5 s after the last attempt; watch well past it.
    EXPECT_FALSE(tdrive::WaitFor([&] { return !Images().empty() || !ErrorText().empty(); }, 4000, 100)) << Diagnose();
    // Also catches a retry that ran but produced neither a picture nor a message.
    EXPECT_EQ(0, TraceCount("run SNAPSHOT_RETRY_TIMER"));
}

// Image folders the program cannot use: each case ends with a clear message
// and no picture anywhere, partial or whole; a folder that does not exist yet
// is made. The full drive is a small tmpfs given to Wine as T:.
TEST_F(PreviewStream, UnusableImageFoldersAreRefusedWithAMessage) {
    // The process id keeps runs on the same host from sharing a mount point.
    const std::string mountPoint = "/tmp/tessarin-img-full-" + std::to_string(GetCurrentProcessId());
    // The drive holds 256 KB, less than one picture's 921600 bytes of pixels, so the file can be
    // created but not completed. The steps are joined with &&, so "mounted" is printed only if all
    // of them worked.
    const std::string mounted =
        tdrive::RunHost("mkdir -p " + mountPoint + " && mount -t tmpfs -o size=256k tmpfs " + mountPoint +
                        " && ln -sfn " + mountPoint + " $WINEPREFIX/dosdevices/t: && echo mounted");
    ASSERT_NE(std::string::npos, mounted.find("mounted")) << mounted;
    struct Unmount {
        std::string point;
        // Runs on early returns from a failed ASSERT too. The semicolons let each step be tried
        // even if the one before it failed.
        ~Unmount() { tdrive::RunHost("rm -f $WINEPREFIX/dosdevices/t: ; umount " + point + " ; rmdir " + point); }
    } unmount{mountPoint};

    const std::string aFile = img_ + "\\not-a-folder";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(aFile, std::ios::binary) << "keep me";
    struct Case {
        const char* what;
        std::string folder;
        std::string message;  // the error box starts with it; empty: a picture is saved
        std::string picture;  // where the picture goes when one is saved
    } cases[] = {
        {"missing folder", img_ + "\\new", "", img_ + "\\new\\IMG_0001.bmp"},
        {"a file", aFile, "Set Directory fail", ""},
        {"longer than the setting holds", img_ + "\\" + std::string(300, 'd'), "Set Directory fail", ""},
        {"full drive", "T:\\", "Cannot save T:\\\\IMG_0001.bmp", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteIni("Tessarin.ini", "[Preview]\r\nImgSaveFolder=" + c.folder +
                                     "\r\nStiShow=no\r\nShowFrameRate=yes\r\nStreamCheckTime=60000\r\n[Still]"
                                     "\r\nStiMethod=1\r\nStiFormat=bmp\r\n");
        ASSERT_NO_FATAL_FAILURE(StartPreviewing());
        ASSERT_NO_FATAL_FAILURE(Snapshot());
        if (c.message.empty()) {
            std::string data;
            EXPECT_TRUE(
                tdrive::WaitFor([&] { return (data = ReadWholeFile(c.picture)).size() == kBmp640x480Bytes; }, kWait))
                << data.size() << Diagnose();
            // The folder can be removed only once it is empty, hence this order. If it stayed, the
            // later cases could find more than "not-a-folder" in the image folder.
            DeleteFileA(c.picture.c_str());
            RemoveDirectoryA((img_ + "\\new").c_str());
        } else {
            std::string text;
            EXPECT_TRUE(tdrive::WaitFor([&] { return !(text = ErrorText()).empty(); }, kWait)) << Diagnose();
            // Position 0 means that the text starts with the message. For the full drive the
            // expected path has two backslashes, because the folder "T:\" already ends in one.
            EXPECT_EQ(0u, text.find(c.message)) << text;
            EXPECT_EQ(std::vector<std::string>{"not-a-folder"}, Images()) << "a picture went somewhere";
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("T:\\IMG_0001.bmp")) << "a partial picture stayed";
        }
        // Checked after every case, not just the one that names this file as the folder.
        EXPECT_EQ("keep me", ReadWholeFile(aFile));
        ASSERT_NO_FATAL_FAILURE(Exit());
    }
}

TEST_F(PreviewStream, BurstOfTwentyGivesConsecutiveReadableFiles) {
    Use("bmp");
    ASSERT_NO_FATAL_FAILURE(StartPreviewing());
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(Snapshot());
    ASSERT_TRUE(ImagesReach(20, 30000));
    const auto names = Images();
    ASSERT_EQ(20u, names.size());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(Name(i + 1, "bmp"), names[i]);
        std::string data;
        // A name can show before its file is complete, so each file gets its own wait for the full
        // size.
        tdrive::WaitFor([&] { return (data = ReadWholeFile(ImagePath(names[i]))).size() >= kBmp640x480Bytes; }, kWait);
        EXPECT_EQ(kBmp640x480Bytes, data.size());
        EXPECT_GE(FrameNumberOf(ParseBmp(data)), 0);
    }
}

}  // namespace
}  // namespace snaptest
