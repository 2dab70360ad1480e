// For tests that capture the console: the text captured so far, and
// GoogleTest's own messages kept out of the capture, so that a failure
// printed in the middle of a captured test still reaches the screen.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host.h"
#include "platform/host/services/services.h"

namespace test_support {

// Copies by length, so a zero byte in the output does not cut the text short. The capture itself
// stays on.
inline std::string take_console()
{
    size_t length = 0;
    const char* text = host::captured_console(&length);
    return std::string(text, length);
}

// Wraps GoogleTest's printer: each of its messages is written with the
// capture held.
class PrinterBesideCapture : public ::testing::TestEventListener {
public:
    // Takes ownership, since the destructor deletes the printer. The caller must have released it
    // from GoogleTest's listener list first, or it would be deleted twice.
    explicit PrinterBesideCapture(::testing::TestEventListener* printer) : printer_(printer) {}
    ~PrinterBesideCapture() override { delete printer_; }

// Expands to three statements, so it is usable only as a whole function body, not after a bare if.
// The hold is lifted again after each forwarded event, so the test's own output goes on being
// captured.
#define TARVE_HELD(call)             \
    host::capture_hold(true);        \
    printer_->call;                  \
    host::capture_hold(false);
    void OnTestProgramStart(const ::testing::UnitTest& u) override { TARVE_HELD(OnTestProgramStart(u)) }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { TARVE_HELD(OnTestIterationStart(u, i)) }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { TARVE_HELD(OnEnvironmentsSetUpStart(u)) }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { TARVE_HELD(OnEnvironmentsSetUpEnd(u)) }
    void OnTestSuiteStart(const ::testing::TestSuite& s) override { TARVE_HELD(OnTestSuiteStart(s)) }
    void OnTestStart(const ::testing::TestInfo& t) override { TARVE_HELD(OnTestStart(t)) }
    void OnTestDisabled(const ::testing::TestInfo& t) override { TARVE_HELD(OnTestDisabled(t)) }
    void OnTestPartResult(const ::testing::TestPartResult& r) override { TARVE_HELD(OnTestPartResult(r)) }
    void OnTestEnd(const ::testing::TestInfo& t) override { TARVE_HELD(OnTestEnd(t)) }
    void OnTestSuiteEnd(const ::testing::TestSuite& s) override { TARVE_HELD(OnTestSuiteEnd(s)) }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    // GoogleTest declares these two only while its older TestCase API is kept, so without the
    // guard the overrides would not compile. They are forwarded beside the suite events because a
    // printer may do its printing in either pair.
    void OnTestCaseStart(const ::testing::TestCase& c) override { TARVE_HELD(OnTestCaseStart(c)) }
    void OnTestCaseEnd(const ::testing::TestCase& c) override { TARVE_HELD(OnTestCaseEnd(c)) }
#endif
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { TARVE_HELD(OnEnvironmentsTearDownStart(u)) }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { TARVE_HELD(OnEnvironmentsTearDownEnd(u)) }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override { TARVE_HELD(OnTestIterationEnd(u, i)) }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override { TARVE_HELD(OnTestProgramEnd(u)) }
#undef TARVE_HELD

private:
    ::testing::TestEventListener* printer_;
};

// Runs during static initialisation, so including this header is enough. An inline variable has
// one instance in the whole program, which keeps the printer from being wrapped once per including
// file.
inline const bool printer_beside_capture = [] {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    // Release() hands back ownership, or null when there is no default printer to wrap. Append()
    // then makes the listener list the owner of the wrapper.
    if (printer != nullptr)
        listeners.Append(new PrinterBesideCapture(printer));
    return true;
}();

}  // namespace test_support
