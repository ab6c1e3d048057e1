// The Windows image writers under Wine: numbering in real folders, the
// messages of the failure cases, and the files SaveBmpFile and SaveJpgFile
// leave on disk. When TESSARIN_IMAGE_CHECK_DIR names a folder, sample files
// are also written there for independent readers (check_written_images.sh).
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/errorbox.h"
#include "base/trace.h"
#include "config/settings.h"
#include "still/imagesave.h"
#include "still/jpeg/jpeg_encoder.h"
#include "tests/support/filetree.h"
#include "tests/unit/jpeg/photo_image.h"

namespace {

// Every folder a test makes, removed again when the program ends (Wine
// reuses process ids, so names alone would not keep runs apart).
std::vector<std::string>& MadeFolders() {
    static std::vector<std::string> folders;
    return folders;
}

struct FolderCleanup {
    ~FolderCleanup() {
        for (const auto& f : MadeFolders()) testsupport::RemoveTree(f);
    }
} g_folderCleanup;

// A new, empty folder under the temporary folder.
std::string MakeTempFolder(const char* tag) {
    char base[MAX_PATH];
    // The path it returns ends in a backslash, so the folder name is appended directly.
    GetTempPathA(MAX_PATH, base);
    static unsigned counter = 0;
    for (;;) {
        std::string dir = std::string(base) + "tessarin_still_" + tag + "_" + std::to_string(GetTickCount()) + "_" +
                          std::to_string(++counter);
        // Creating the folder is also the test that it is new: a name already in use makes the
        // call fail, and the next round tries a higher counter.
        if (CreateDirectoryA(dir.c_str(), nullptr)) {
            MadeFolders().push_back(dir);
            return dir;
        }
    }
}

// Leaves an empty file, which is enough because the numbering goes by names. The ASSERT ends this
// helper but not the test that called it.
void Touch(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
    CloseHandle(f);
}

// True for folders as well as files; the tests use it for both.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<uint8_t> ReadFile(const std::string& path) {
    // Binary mode keeps Windows from changing line ends inside image data. A file that cannot be
    // opened gives an empty vector, so the comparison in the test fails.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ImageSave : public ::testing::Test {
protected:
    void SetUp() override {
        nStiShow = 2;  // never start a viewer from the tests
        // The text is a global that would otherwise carry a message from one test into the next,
        // and several tests expect it to be empty.
        szErrorText[0] = '\0';
    }
    // Sets both the path and the flag that says a folder is configured. SetUp does not reset them,
    // so a test that asks for a name has to set the folder first.
    void UseFolder(const std::string& folder) {
        lstrcpynA(szImgSaveFolder, folder.c_str(), MAX_PATH);
        fImgSaveFolderSet = 1;
    }
};

TEST_F(ImageSave, NextNameFollowsTheLargestNumberPerExtension) {
    struct Case {
        std::vector<const char*> existing;
        const char* ext;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "jpg", "IMG_0001.jpg"},
        {{}, "bmp", "IMG_0001.bmp"},
        {{"IMG_0007.jpg", "IMG_0042.bmp"}, "jpg", "IMG_0008.jpg"},
        {{"IMG_0007.jpg", "IMG_0042.bmp"}, "bmp", "IMG_0043.bmp"},
        {{"IMG_9999.jpg"}, "jpg", "IMG_10000.jpg"},
        {{"IMG_9999.jpg", "IMG_10000.jpg"}, "jpg", "IMG_10001.jpg"},
        {{"IMG_abc.jpg"}, "jpg", "IMG_0001.jpg"},
        {{"IMG_abc.jpg", "IMG_0005.JPG"}, "jpg", "IMG_0006.jpg"},
        // Past five digits the numbering still sees its own files and never
        // hands out an existing name.
        {{"IMG_99999.jpg", "IMG_100000.jpg"}, "jpg", "IMG_100001.jpg"},
        {{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003_old.jpg"}, "jpg", "IMG_0003.jpg"},
        // One file at or above the largest number never stops the snapshots.
        {{"IMG_999999999.jpg"}, "jpg", "IMG_0001.jpg"},
        {{"IMG_0001.jpg", "IMG_999999999.jpg"}, "jpg", "IMG_0002.jpg"},
        {{"IMG_0001.jpg", "IMG_12345678901.jpg"}, "jpg", "IMG_0002.jpg"},
    };
    char cwdBefore[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, cwdBefore);
    for (const Case& c : cases) {
        // A new folder for each case, so files from earlier cases do not affect the numbering.
        const std::string folder = MakeTempFolder("names");
        for (const char* n : c.existing) Touch(folder + "\\" + n);
        UseFolder(folder);
        // Starts with other text, so a call that leaves the buffer alone cannot pass.
        char name[MAX_PATH] = "garbage";
        ASSERT_EQ(GetNextImageName(name, c.ext), 1) << c.expected;
        EXPECT_EQ(std::string(name), folder + "\\" + c.expected);
        // The call picks a name but does not create the file; that is left to the writers.
        EXPECT_FALSE(Exists(name));
    }
    // The current directory belongs to the whole process, so looking through the image folder must
    // not leave it changed.
    char cwdAfter[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, cwdAfter);
    EXPECT_STREQ(cwdBefore, cwdAfter);
    EXPECT_STREQ(szErrorText, "");
}

TEST_F(ImageSave, FolderSettingEndingInASeparatorStillSeesItsImages) {
    const std::string folder = MakeTempFolder("slash");
    Touch(folder + "\\IMG_0007.jpg");
    UseFolder(folder + "\\");
    char name[MAX_PATH];
    ASSERT_EQ(GetNextImageName(name, "jpg"), 1);
    EXPECT_EQ(std::string(name), folder + "\\\\IMG_0008.jpg");  // the separator as the setting has it
    // CREATE_NEW fails if the file exists, so this shows that the name is both usable and free.
    // Windows takes the doubled separator as one, which the check through the plain path below
    // confirms.
    HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    EXPECT_TRUE(Exists(folder + "\\IMG_0008.jpg"));
}

TEST_F(ImageSave, ConfiguredFolderIsCreatedOneLevelDeep) {
    const std::string parent = MakeTempFolder("create");
    const std::string folder = parent + "\\Snapshots";
    UseFolder(folder);
    char name[MAX_PATH];
    // The parent exists and Snapshots does not. Asking for a name is already enough to create it,
    // before any image is written.
    ASSERT_EQ(GetNextImageName(name, "bmp"), 1);
    EXPECT_EQ(std::string(name), folder + "\\IMG_0001.bmp");
    EXPECT_TRUE(Exists(folder));
}

TEST_F(ImageSave, FolderWhoseParentIsMissingGivesSetDirectoryFailAndNoName) {
    // Two levels are missing here, and only the last one would be created, so the call fails. The
    // buffer starts as "x" to show that it is emptied on failure.
    const std::string folder = MakeTempFolder("missing") + "\\no\\such";
    UseFolder(folder);
    char name[MAX_PATH] = "x";
    EXPECT_EQ(GetNextImageName(name, "jpg"), 0);
    EXPECT_STREQ(szErrorText, "Set Directory fail");
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(Exists(folder));
}

TEST_F(ImageSave, FolderSettingTooLongToHoldGivesSetDirectoryFail) {
    // The flag is set but the path is empty, which is how a setting that did not fit appears. It
    // must give an error and not fall back to the Pictures folder, as happens when the flag is 0.
    fImgSaveFolderSet = 1;
    szImgSaveFolder[0] = '\0';
    char name[MAX_PATH] = "x";
    EXPECT_EQ(GetNextImageName(name, "jpg"), 0);
    EXPECT_STREQ(szErrorText, "Set Directory fail");
    EXPECT_STREQ(name, "");
}

TEST_F(ImageSave, WithoutAFolderSettingThePicturesFolderIsUsed) {
    fImgSaveFolderSet = 0;
    szImgSaveFolder[0] = '\0';
    char pictures[MAX_PATH];
    // The last argument creates the folder if it is missing, so the test does not depend on the
    // state of the user profile.
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, pictures, CSIDL_MYPICTURES, TRUE));
    char name[MAX_PATH];
    ASSERT_EQ(GetNextImageName(name, "jpg"), 1);
    // rfind with position 0 tests for a prefix. The number is left open because the real Pictures
    // folder may already hold images.
    EXPECT_EQ(std::string(name).rfind(std::string(pictures) + "\\IMG_", 0), 0u) << name;
}

TEST_F(ImageSave, BmpOfSixForFortyHasTheClassicSizeAndBytes) {
    const std::string folder = MakeTempFolder("bmp");
    std::vector<uint8_t> pixels(640 * 480 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    const std::string path = folder + "\\IMG_0001.bmp";
    SaveBmpFile(pixels.data(), 640, 480, 24, path.c_str(), FALSE);
    const auto file = ReadFile(path);
    ASSERT_EQ(file.size(), 921654u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(0, std::memcmp(file.data() + 54, pixels.data(), pixels.size()));
    // A negative height is written as its magnitude.
    const std::string neg = folder + "\\IMG_0002.bmp";
    // The rows must not be turned over by the sign: the file has to equal the one written with
    // height 480.
    SaveBmpFile(pixels.data(), 640, -480, 24, neg.c_str(), FALSE);
    EXPECT_EQ(ReadFile(neg), file);
}

TEST_F(ImageSave, BmpRowsAreWrittenPaddedFromEitherSourceLayout) {
    const std::string folder = MakeTempFolder("pad");
    const int w = 642, h = 6;
    // 642 x 3 = 1926 pixel bytes, padded to 1928, so each row carries 2 bytes that are not
    // picture.
    const size_t tight = w * 3, padded = PaddedRowBytes(w);
    // Bottom-up padded frame as the platform delivers it.
    std::vector<uint8_t> frame(padded * h, 0);
    // Padding stays 0. The writer fills up tight rows with zeros, so the files from both layouts
    // can be compared as a whole.
    for (int r = 0; r < h; ++r)
        for (size_t i = 0; i < tight; ++i) frame[r * padded + i] = static_cast<uint8_t>(r * 40 + i);
    const std::string a = folder + "\\IMG_0001.bmp";
    SaveBmpFile(frame.data(), w, h, 24, a.c_str(), FALSE, padded, frame.size());
    // The same picture as a converted frame: tight rows, top row first, flipped on the way.
    std::vector<uint8_t> converted(tight * h);
    // Row 0 of the copy is row 5 of the frame, and the padding is dropped: 11556 bytes where the
    // frame has 11568.
    for (int r = 0; r < h; ++r) std::memcpy(&converted[r * tight], &frame[(h - 1 - r) * padded], tight);
    const std::string b = folder + "\\IMG_0002.bmp";
    // TRUE asks for the flip, which brings the bottom row back to the front, and a stride of 0 is
    // passed for the tight rows.
    SaveBmpFile(converted.data(), w, h, 24, b.c_str(), TRUE, 0, converted.size());
    const auto fa = ReadFile(a), fb = ReadFile(b);
    ASSERT_EQ(fa.size(), 54 + padded * h);
    EXPECT_EQ(fa, fb);
    for (int r = 0; r < h; ++r) EXPECT_EQ(0, std::memcmp(&fa[54 + r * padded], &frame[r * padded], tight));
}

TEST_F(ImageSave, WritersRefuseShortBuffersAndMissingFolders) {
    const std::string folder = MakeTempFolder("refuse");
    std::vector<uint8_t> pixels(PaddedRowBytes(100) * 50, 9);
    const std::string bmp = folder + "\\IMG_0001.bmp", jpg = folder + "\\IMG_0001.jpg";
    // The buffer holds 50 rows of 300 bytes, 15000 in all, and 51 rows need 15300. The refusal
    // must come before the file is created, and it leaves no error text, unlike a failed creation.
    SaveBmpFile(pixels.data(), 100, 51, 24, bmp.c_str(), FALSE, PaddedRowBytes(100), pixels.size());
    EXPECT_FALSE(Exists(bmp));
    EXPECT_FALSE(SaveJpgFile(pixels.data(), 100, 51, jpg.c_str(), FALSE, pixels.size()));
    EXPECT_FALSE(Exists(jpg));
    EXPECT_STREQ(szErrorText, "");
    // A file that cannot be created is reported with the system's reason.
    const std::string nowhere = folder + "\\missing\\IMG_0001";
    SaveBmpFile(pixels.data(), 100, 50, 24, (nowhere + ".bmp").c_str(), FALSE);
    // Only the start is compared, because the reason after the blank line is the system's own
    // text. The length check further down makes sure that some reason follows.
    EXPECT_EQ(std::string(szErrorText).rfind("Cannot save " + nowhere + ".bmp\n\n", 0), 0u) << szErrorText;
    EXPECT_FALSE(SaveJpgFile(pixels.data(), 100, 50, (nowhere + ".jpg").c_str(), FALSE));
    EXPECT_EQ(std::string(szErrorText).rfind("Cannot save " + nowhere + ".jpg\n\n", 0), 0u) << szErrorText;
    EXPECT_GT(std::strlen(szErrorText), ("Cannot save " + nowhere + ".jpg\n\n").size()) << "no reason given";
    EXPECT_FALSE(Exists(folder + "\\missing"));
}

std::vector<uint8_t> EncodeDirect(const std::vector<uint8_t>& img, int w, int h) {
    // The 85 has to match what SaveJpgFile encodes with, because the tests compare the two streams
    // byte for byte.
    JpegEncoder enc(85);
    // Room for the largest possible result; the vector is then cut to the n bytes the encoder
    // reports.
    std::vector<uint8_t> out(JpegEncoder::MaxEncodedSize(w, h));
    size_t n = 0;
    EXPECT_TRUE(enc.EncodeImage(img.data(), out.data(), out.size(), w, h, &n));
    out.resize(n);
    return out;
}

TEST_F(ImageSave, JpegFileHoldsTheEncodersStream) {
    const std::string folder = MakeTempFolder("jpg");
    struct Size {
        int w, h;
    };
    // 16 x 16 needs more than width x height bytes; 33 is off the 4-byte grid.
    const Size sizes[] = {{640, 480}, {16, 16}, {1, 1}, {33, 20}};
    for (const Size& s : sizes) {
        auto img = testimage::MakePhotoLike(s.w, s.h, 4);
        const auto expected = EncodeDirect(img, s.w, s.h);
        // The width is part of the name, so the four sizes do not overwrite each other in the
        // shared folder.
        const std::string path = folder + "\\IMG_" + std::to_string(s.w) + ".jpg";
        EXPECT_TRUE(SaveJpgFile(img.data(), s.w, s.h, path.c_str(), FALSE, img.size()));
        EXPECT_EQ(ReadFile(path), expected) << s.w << "x" << s.h;
    }
}

TEST_F(ImageSave, JpegEncoderNamesItsCodePathOnceWhenItFirstRuns) {
    const std::string folder = MakeTempFolder("trace");
    const std::string trace = folder + "\\trace.txt";
    const auto img = testimage::MakePhotoLike(40, 30, 4);
    SetTraceFile(trace.c_str());
    // Two saves on each of two paths must leave two trace lines, not four: the second save on a
    // path says nothing, and the change to Best is named again.
    SetJpegCodePath(JpegCodePath::Portable);
    EXPECT_TRUE(SaveJpgFile(const_cast<uint8_t*>(img.data()), 40, 30, (folder + "\\IMG_0001.jpg").c_str(), FALSE));
    EXPECT_TRUE(SaveJpgFile(const_cast<uint8_t*>(img.data()), 40, 30, (folder + "\\IMG_0002.jpg").c_str(), FALSE));
    SetJpegCodePath(JpegCodePath::Best);
    EXPECT_TRUE(SaveJpgFile(const_cast<uint8_t*>(img.data()), 40, 30, (folder + "\\IMG_0003.jpg").c_str(), FALSE));
    EXPECT_TRUE(SaveJpgFile(const_cast<uint8_t*>(img.data()), 40, 30, (folder + "\\IMG_0004.jpg").c_str(), FALSE));
    // Tracing is turned off before the file is read back.
    SetTraceFile(nullptr);
    std::vector<std::string> named;
    std::ifstream in(trace);
    const std::string mark = "SaveJpgFile: the JPEG encoder runs its ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(mark, 0) == 0) named.push_back(line.substr(mark.size()));
    // Asks which path is in force after Best was set, since that depends on the machine and cannot
    // be written down here.
    const std::string best = std::string(JpegCodePathName(GetJpegCodePath())) + " path";
    EXPECT_EQ(named, (std::vector<std::string>{"portable path", best}));
}

TEST_F(ImageSave, JpegFlipTurnsATopDownPaddedFrameUpright) {
    const std::string folder = MakeTempFolder("flip");
    const int w = 33, h = 21;
    const size_t stride = PaddedRowBytes(w);
    const auto upright = testimage::MakePhotoLike(w, h, 6);
    std::vector<uint8_t> topDown(upright.size());
    // Whole strides are copied, 100 bytes for the 99 of 33 pixels, in reverse row order. Flipping
    // on save must then give the same stream as encoding the upright picture.
    for (int r = 0; r < h; ++r) std::memcpy(&topDown[r * stride], &upright[(h - 1 - r) * stride], stride);
    const std::string path = folder + "\\IMG_0001.jpg";
    ASSERT_TRUE(SaveJpgFile(topDown.data(), w, h, path.c_str(), TRUE));
    EXPECT_EQ(ReadFile(path), EncodeDirect(upright, w, h));
    // A buffer that ends right after the last row's pixels, without its
    // padding, is flipped without touching a byte past its end.
    std::vector<uint8_t> exact(upright.size() - (stride - w * 3) + 16, 0xEE);
    for (int r = 0; r < h; ++r) std::memcpy(&exact[r * stride], &upright[(h - 1 - r) * stride], w * 3);
    const size_t used = stride * (h - 1) + w * 3;
    const std::string path2 = folder + "\\IMG_0002.jpg";
    // The size passed is the 2099 bytes in use, one less than 21 full strides; this must be
    // accepted. Padding between the rows is now 0xEE, so an equal stream also shows that padding
    // does not affect the picture.
    ASSERT_TRUE(SaveJpgFile(exact.data(), w, h, path2.c_str(), TRUE, used));
    EXPECT_EQ(ReadFile(path2), EncodeDirect(upright, w, h));
    for (size_t i = used; i < exact.size(); ++i) ASSERT_EQ(exact[i], 0xEE) << "byte " << i;
}

TEST_F(ImageSave, FlipKeepsTheMiddleRowOfAnOddHeight) {
    std::vector<uint8_t> rows = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    // One pixel of 24 bits per row, so rows are 3 bytes long here and not padded to 4.
    FlipImageRows(rows.data(), 1, 3, 24);
    EXPECT_EQ(rows, (std::vector<uint8_t>{3, 3, 3, 2, 2, 2, 1, 1, 1}));
}

// Files for the independent readers run by check_written_images.sh.
TEST_F(ImageSave, WritesSamplesForIndependentReaders) {
    const char* dir = std::getenv("TESSARIN_IMAGE_CHECK_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "no check folder given";
    std::string folder = dir;
    // "/tmp/out" becomes "\tmp\out" and then "Z:\tmp\out".
    if (folder[0] == '/') {  // a Unix path: Wine's Z: drive
        for (auto& ch : folder)
            if (ch == '/') ch = '\\';
        folder = "Z:" + folder;
    }
    UseFolder(folder);
    struct Sample {
        int w, h;
        const char* ext;
    };
    // One BMP without padding, one with 2 bytes per row, and a JPEG whose odd sides do not fill
    // its last blocks.
    const Sample samples[] = {{640, 480, "bmp"}, {642, 480, "bmp"}, {641, 479, "jpg"}};
    for (const Sample& s : samples) {
        auto img = testimage::MakePhotoLike(s.w, s.h, 8);
        char name[MAX_PATH];
        ASSERT_EQ(GetNextImageName(name, s.ext), 1);
        if (std::strcmp(s.ext, "bmp") == 0)
            SaveBmpFile(img.data(), s.w, s.h, 24, name, FALSE, PaddedRowBytes(s.w), img.size());
        else
            ASSERT_TRUE(SaveJpgFile(img.data(), s.w, s.h, name, FALSE, img.size()));
        // The file must be there before the next round, because the second BMP gets its number by
        // counting past the first.
        ASSERT_TRUE(Exists(name)) << name;
        // The source picture beside it, for the pixel comparison.
        std::ofstream raw(std::string(name) + ".src", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
}

}  // namespace
