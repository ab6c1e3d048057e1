// The main of every test program. It differs from the stock one in how a
// skip is reported, so a skip never reads as a pass:
// - a program whose every case skipped (and none failed) ends with
//   TEST_PROGRAM_SKIPPED, which CTest counts as skipped, not passed;
// - each skipped case, with its reason, is appended to the file that
//   TESSARIN_SKIP_LOG names, so the test run can list them at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Must match TESSARIN_TEST_SKIPPED in cmake/TessarinTests.cmake.
constexpr int TEST_PROGRAM_SKIPPED = 77;

std::string SkipLogPath() {
    const char* path = std::getenv("TESSARIN_SKIP_LOG");
    if (!path || !*path) return std::string();
    std::string s = path;
#ifdef _WIN32
    // The run script hands a host path to Windows programs too; under Wine
    // drive Z: is the host's root.
    if (s[0] == '/') {
        for (char& c : s)
            if (c == '/') c = '\\';
        s = "Z:" + s;
    }
#endif
    return s;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

class SkipRecorder : public testing::EmptyTestEventListener {
public:
    explicit SkipRecorder(std::string program) : m_program(std::move(program)) {}

    void OnTestEnd(const testing::TestInfo& info) override {
        const testing::TestResult* result = info.result();
        if (!result || !result->Skipped()) return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped() && part.message()) reason = OneLine(part.message());
        }
        if (reason.empty()) reason = "(no reason given)";
        const std::string path = SkipLogPath();
        if (path.empty()) return;
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fprintf(f, "%s: %s.%s: %s\n", m_program.c_str(), info.test_suite_name(), info.name(), reason.c_str());
            std::fclose(f);
        }
    }

private:
    std::string m_program;
};

std::string ProgramName(const char* argv0) {
    std::string name = argv0 ? argv0 : "test";
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const size_t dot = name.rfind(".exe");
    if (dot != std::string::npos && dot + 4 == name.size()) name.resize(dot);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    unit.listeners().Append(new SkipRecorder(program));
    const int rc = RUN_ALL_TESTS();
    if (rc != 0) return rc;
    // A filter or a build that leaves nothing to run must not pass quietly.
    if (unit.test_to_run_count() == 0) {
        std::printf("%s: no test case ran\n", program.c_str());
        return 1;
    }
    if (unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) {
        std::printf("%s: every case skipped\n", program.c_str());
        return TEST_PROGRAM_SKIPPED;
    }
    return 0;
}
