// Fuzz target for input that comes from outside the program: the settings
// value interpreters (INI values of any length and bytes) and the reading of
// device notifications (any bytes, any declared size). The sanitizers catch
// any read or write out of bounds; the checks below catch wrong results.
//
// Built with libFuzzer (clang -fsanitize=fuzzer) this is a normal fuzz
// target; otherwise main() drives it with a fixed random sequence.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/devnotify.h"
#include "config/settingsparse.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "input fuzz: %s\n", what);
    std::abort();
}

void Settings(const uint8_t* data, size_t size) {
    // An INI value is a terminated string; the platform never hands one over
    // with a zero byte inside, so the input is cut at its first.
    std::string value(reinterpret_cast<const char*>(data), size);
    value = value.c_str();
    std::vector<char> buf(value.begin(), value.end());
    buf.push_back('\0');
    const bool yes = YesNoValue(buf.data());
    if (yes != (std::strcmp(buf.data(), "yes") == 0)) Fail("YesNoValue");
    buf.assign(value.begin(), value.end());
    buf.push_back('\0');
    if (StiShowValue(buf.data()) != (yes ? 1 : 2)) Fail("StiShowValue");
    const unsigned char fmt = StiFormatValue(value.c_str());
    if (fmt != 1 && fmt != 2) Fail("StiFormatValue range");
    if ((fmt == 1) !=
        (value.size() == 3 && (value[0] | 0x20) == 'j' && (value[1] | 0x20) == 'p' && (value[2] | 0x20) == 'g'))
        Fail("StiFormatValue");
    // Small output buffers with guard bytes after them.
    for (size_t room : {size_t(1), size_t(8), size_t(64), size_t(260)}) {
        std::vector<char> out(room + 8, '\x5A');
        const char* desktop = size % 3 == 0 ? nullptr : "C:\\Users\\u\\Desktop";
        ExpandImgSaveFolder(value.c_str(), desktop, out.data(), room);
        if (std::memchr(out.data(), 0, room) == nullptr) Fail("ExpandImgSaveFolder not terminated");
        for (size_t i = room; i < out.size(); ++i)
            if (out[i] != '\x5A') Fail("ExpandImgSaveFolder wrote past its buffer");
        std::fill(out.begin(), out.end(), '\x5A');
        const bool applied = ApplyAppName(value.c_str(), out.data(), room);
        if (applied != !value.empty()) Fail("ApplyAppName");
        if (applied && std::strlen(out.data()) > 63) Fail("ApplyAppName longer than 63");
        for (size_t i = room; i < out.size(); ++i)
            if (out[i] != '\x5A') Fail("ApplyAppName wrote past its buffer");
    }
}

void Notification(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so any read past the arrived bytes is caught.
    std::vector<unsigned char> copy(data, data + size);
    const unsigned char* p = copy.empty() ? nullptr : copy.data();
    const DevNotifyLayout layout = {12, 12, 28};
    uint32_t type = 0;
    unsigned char cls[16];
    char name[40];
    std::memset(name, 'x', sizeof name);
    const bool ok = ReadDeviceNotification(p, size, layout, &type, cls, name, sizeof name);
    if (std::memchr(name, 0, sizeof name) == nullptr) Fail("name not terminated");
    if (ok) {
        uint32_t declared = 0;
        std::memcpy(&declared, p, 4);
        if (declared > size || declared < 28) Fail("accepted a size that does not fit");
        if (std::strlen(name) > declared - 28) Fail("name read past the declared size");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        Settings(data + 1, size - 1);
    else
        Notification(data + 1, size - 1);
    return 0;
}

#ifndef TESSARIN_LIBFUZZER
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::mt19937 rng(20240611);
    std::vector<uint8_t> in;
    for (int i = 0; i < runs; ++i) {
        // Mostly short inputs, now and then one longer than 64 KB.
        const size_t n = i % 97 == 0 ? 70000 + rng() % 1000 : rng() % 300;
        in.resize(n + 1);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        // Plausible declared sizes around the real one reach the name copy.
        if (!(in[0] & 1) && n >= 4 && rng() % 2) {
            uint32_t declared = static_cast<uint32_t>(n - rng() % 8);
            std::memcpy(&in[1], &declared, 4);
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("input fuzz: %d inputs\n", runs);
    return 0;
}
#endif
