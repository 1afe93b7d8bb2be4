/*
 * Tests the two QuoApp entry points against a FakeWorkspace. openInQuo hands an accepted tel URL
 * to the app named by QuoApp::desktopId(), or to the default handler when that app is absent or
 * fails, and refuses other URLs. focusQuo only launches that app. workspaceWith builds the three
 * setups, and each parameterised case states which of the workspace's recorded calls should be
 * filled and which log line should appear.
 */
#include "fakes/FakeWorkspace.h"

#include <OstralAdmin/Calls/QuoApp.h>
#include <Support/Log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostral {
namespace {

using fakes::FakeWorkspace;
using ::testing::IsEmpty;

const std::string kTel = "tel:+15551234567";

enum class Quo {
    installed,
    // Installed, but launching it fails (a broken entry, a missing program).
    broken,
    // Some other phone app is installed, the Quo app is not.
    absent,
};

// In the broken setup the app stays installed, but both opening a URL with it and launching it
// fail. In the absent setup only another dialer is installed, and both operations succeed.
FakeWorkspace workspaceWith(Quo quo) {
    FakeWorkspace workspace;
    if (quo == Quo::absent) {
        workspace.installed = {"org.example.Dialer"};
    } else {
        workspace.installed = {QuoApp::desktopId()};
    }
    workspace.openURLWithResult = quo != Quo::broken;
    workspace.launchResult = quo != Quo::broken;
    return workspace;
}

struct DialCase {
    std::string name;
    Quo quo;
    std::string url;
    bool toQuo;     // whether the Quo app was asked to open the URL
    bool toDefault; // whether the default handler was asked to open it
    std::string logged;
};

// Googletest prints a parameter through a PrintTo overload found in its namespace, so a failure
// shows the case name rather than the struct's raw bytes.
void PrintTo(const DialCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenInQuoTest : public ::testing::TestWithParam<DialCase> {};

TEST_P(OpenInQuoTest, HandsTheCallToTheRightApplication) {
    const DialCase& c = GetParam();
    FakeWorkspace workspace = workspaceWith(c.quo);
    support::LogCapture log;

    QuoApp::openInQuo(workspace, c.url);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const Pairs toQuo = {{c.url, QuoApp::desktopId()}};
    const std::vector<std::string> toDefault = {c.url};
    EXPECT_EQ(workspace.openedWith, c.toQuo ? toQuo : Pairs{});
    EXPECT_EQ(workspace.openedURLs, c.toDefault ? toDefault : std::vector<std::string>{});
    // Dialing never launches the app; it only opens URLs, with the app or with the default
    // handler.
    EXPECT_THAT(workspace.launches, IsEmpty());
    // An empty `logged` means the case checks no log line.
    if (!c.logged.empty()) {
        EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.messages());
    }
}

// The cases accept a tel scheme in any letter case with a number after it. They refuse a web URL
// that merely contains one, a script URL and a bare scheme, and a refused URL reaches neither
// handler. The last argument names each instance after its case, which googletest accepts because
// the names are plain letters.
INSTANTIATE_TEST_SUITE_P(
    QuoApp, OpenInQuoTest,
    ::testing::Values(
        DialCase{"InstalledQuoOpensTheURL", Quo::installed, kTel, true, false, ""},
        DialCase{"WithoutQuoTheDefaultTelHandlerOpensIt", Quo::absent, kTel, false, true, ""},
        DialCase{"QuoThatFailsToLaunchLeavesItToTheDefaultHandler", Quo::broken, kTel, true, true,
                 "dial: " + QuoApp::desktopId() + " did not take " + kTel},
        DialCase{"TheSchemeIsMatchedWithoutCase", Quo::installed, "TEL:+15551234567", true, false,
                 ""},
        DialCase{"AWebURLOpensNothing", Quo::installed, "https://example.com/tel:+15551234567",
                 false, false, "dial refused"},
        DialCase{"AScriptURLOpensNothingEvenWithoutQuo", Quo::absent, "javascript:alert(1)", false,
                 false, "dial refused"},
        DialCase{"ABareSchemeWithoutNumberOpensNothing", Quo::installed, "tel:", false, false,
                 "dial refused"}),
    [](const auto& param) { return param.param.name; });

struct FocusCase {
    std::string name;
    Quo quo;
    bool launched;
};

void PrintTo(const FocusCase& c, std::ostream* out) {
    *out << c.name;
}

class FocusQuoTest : public ::testing::TestWithParam<FocusCase> {};

TEST_P(FocusQuoTest, LaunchesOnlyAnInstalledQuo) {
    const FocusCase& c = GetParam();
    FakeWorkspace workspace = workspaceWith(c.quo);

    QuoApp::focusQuo(workspace);

    // A broken app's launch is still attempted once, and no URL is opened as a substitute.
    EXPECT_EQ(workspace.launches,
              c.launched ? std::vector{QuoApp::desktopId()} : std::vector<std::string>{});
    EXPECT_THAT(workspace.openedURLs, IsEmpty());
    EXPECT_THAT(workspace.openedWith, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    QuoApp, FocusQuoTest,
    ::testing::Values(FocusCase{"InstalledQuoIsLaunched", Quo::installed, true},
                      FocusCase{"NothingHappensWithoutQuo", Quo::absent, false},
                      // A failed launch has nothing to fall back to.
                      FocusCase{"AFailedLaunchIsLeftAtThat", Quo::broken, true}),
    [](const auto& param) { return param.param.name; });

} // namespace
} // namespace ostral
