// Device notifications whose size fields lie: every field is read only
// inside the declared size, and a size that cannot hold the fields it
// covers makes the notification ignored.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/devnotify.h"

namespace {

// The layout of the 64-bit platform's structure: size, type, reserved,
// a 16-byte class id, then the name.
const DevNotifyLayout kLayout = {12, 12, 28};

std::vector<unsigned char> Notification(uint32_t declared, uint32_t type, const std::string& name, size_t real) {
    std::vector<unsigned char> b(real, 0xEE);
    if (real >= 4) std::memcpy(b.data(), &declared, 4);
    if (real >= 8) std::memcpy(b.data() + 4, &type, 4);
    for (size_t i = 0; i < 16 && 12 + i < real; ++i) b[12 + i] = static_cast<unsigned char>(i + 1);
    for (size_t i = 0; i <= name.size() && 28 + i < real; ++i) b[28 + i] = i < name.size() ? name[i] : 0;
    return b;
}

TEST(DeviceNotification, SizeFieldsDecideWhatIsRead) {
    const std::string path = "\\\\?\\usb#vid_f00d&pid_5200";
    struct Case {
        const char* what;
        uint32_t declared;
        size_t real;
        bool accepted;
        std::string name;
    } cases[] = {
        {"honest", static_cast<uint32_t>(28 + path.size() + 1), 28 + path.size() + 1, true, path},
        {"size field alone", 4, 4, false, ""},
        {"header without class id", 12, 12, false, ""},
        {"class id without name", 28, 28, true, ""},
        {"name cut by the declared size", 28 + 5, 28 + 5, true, path.substr(0, 5)},
        {"declared beyond what arrived", 4096, 28 + path.size() + 1, false, ""},
        {"zero size", 0, 64, false, ""},
        {"huge size", 0xFFFFFFFFu, 64, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = Notification(c.declared, 5, path, c.real);
        uint32_t type = 0;
        unsigned char cls[16] = {};
        char name[64];
        EXPECT_EQ(c.accepted, ReadDeviceNotification(b.data(), b.size(), kLayout, &type, cls, name, sizeof name));
        EXPECT_EQ(c.name, std::string(name));
        if (c.accepted) {
            EXPECT_EQ(5u, type);
            EXPECT_EQ(1, cls[0]);
            EXPECT_EQ(16, cls[15]);
        }
    }
}

TEST(DeviceNotification, UnterminatedOrLongNamesStopAtTheRoomGiven) {
    const std::string longName(3000, 'v');
    auto b = Notification(static_cast<uint32_t>(28 + longName.size()), 5, longName, 28 + longName.size());
    b.back() = 'v';  // no terminator inside the declared size
    uint32_t type = 0;
    unsigned char cls[16];
    std::vector<char> name(1025, 'x');
    ASSERT_TRUE(ReadDeviceNotification(b.data(), b.size(), kLayout, &type, cls, name.data(), name.size()));
    EXPECT_EQ(1024u, std::strlen(name.data()));
    char tiny[1];
    ASSERT_TRUE(ReadDeviceNotification(b.data(), b.size(), kLayout, &type, cls, tiny, sizeof tiny));
    EXPECT_EQ('\0', tiny[0]);
}

}  // namespace
