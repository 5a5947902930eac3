#include "XWindowProbe.h"
#include "support/AppUnderTest.h"
#include "support/ChildProcess.h"
#include "support/DriverProgram.h"
#include "support/Eventually.h"
#include "support/LogFileMessages.h"
#include "support/ScriptedPeer.h"
#include "support/SettingsFileValues.h"
#include "support/XvfbDisplay.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const std::string title = "Zorv Tarvane";
const std::string launchLine = ">>> ZorvTarvane launch <<<";
const std::string shutdownLine = ">>> ZorvTarvane shutdown <<<";

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

enum class Mode
{
    port,
    adapter
};

void PrintTo(Mode mode, std::ostream* out)
{
    *out << (mode == Mode::port ? "port mode" : "adapter mode");
}

class RealProgram : public testing::TestWithParam<Mode>
{
};
} // namespace

TEST_P(RealProgram, ShowsItsWindowQuitsByItsCloseButtonAndStartsAgainWhereItWas)
{
    const bool adapterMode = GetParam() == Mode::adapter;
    std::unique_ptr<DriverProgram> driver;
    if (adapterMode)
    {
        driver = std::make_unique<DriverProgram>(std::vector<std::string> {
            "--adapter", "instance=2", "name=Desk", "location=Studio", "--adapter", "instance=5", "name=Rack", "location=Booth" });
        ASSERT_TRUE(driver->waitUntilReady());
    }

    AppUnderTest app;
    XWindowProbe::Geometry placed;
    {
        XvfbDisplay display(true);
        ASSERT_TRUE(display.running());
        XWindowProbe probe(display.displayName());
        ASSERT_TRUE(probe.connected());

        auto& copy = app.start(display.displayName());
        // the relay shows its first status once initialise has returned with the window up
        ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: Disconnected")) << app.outputOf(0);
        const auto window = probe.waitForWindow(title);
        ASSERT_NE(window, 0u) << app.outputOf(0);

        // the window manager frames and places the window after it first shows; while it
        // takes the window on it may hold it for a moment at JUCE's default minimum size
        ASSERT_TRUE(eventually(
            [&] {
                const auto g = probe.geometry(window);
                return g.width == 300 && g.height == 122;
            },
            10000, 10))
            << app.outputOf(0);
        ASSERT_TRUE(probe.waitUntilSettled(window));
        placed = probe.geometry(window);
        EXPECT_EQ(placed.width, 300) << app.outputOf(0);
        EXPECT_EQ(placed.height, 122);
        // the content's own grey, not the window's background
        EXPECT_TRUE(eventually([&] { return probe.pixel(window, 4, 4) == 0x303030u; }, 10000, 10));

        // one size only, in the hints that every window manager reads
        EXPECT_TRUE(eventually(
            [&] {
                const auto limits = probe.sizeLimits(window);
                return limits.hasMinimum && limits.hasMaximum && limits.minWidth == 300 && limits.maxWidth == 300
                       && limits.minHeight == 122 && limits.maxHeight == 122;
            },
            10000, 10));
        const auto actions = probe.allowedActions(window);
        EXPECT_TRUE(contains(actions, "_NET_WM_ACTION_CLOSE"));
        EXPECT_TRUE(contains(actions, "_NET_WM_ACTION_MINIMIZE"));
        EXPECT_FALSE(contains(actions, "_NET_WM_ACTION_RESIZE"));
        EXPECT_FALSE(contains(actions, "_NET_WM_ACTION_MAXIMIZE_HORZ"));
        EXPECT_FALSE(contains(actions, "_NET_WM_ACTION_MAXIMIZE_VERT"));

        if (adapterMode)
        {
            ScriptedPeer peer;
            ASSERT_TRUE(peer.listening());
            ASSERT_TRUE(peer.announceUntilAccepted());
            EXPECT_TRUE(app.waitForOutput(0, "ZorvTarvane: Connected to 127.0.0.2")) << app.outputOf(0);

            ASSERT_TRUE(peer.send({ 0x90, 0x3c, 0x7f }));
            EXPECT_TRUE(driver->waitForOutput("write 0 903c7f\n")) << app.outputOf(0);
            ASSERT_TRUE(driver->feed(0, { 0x80, 0x3c, 0x00 }));
            EXPECT_EQ(peer.receive(3), (std::vector<uint8_t> { 0x80, 0x3c, 0x00 }));
        }

        // the window manager refuses to maximise it; once it has handled the next
        // request, it has handled that one
        probe.requestStates(window, { "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ" });
        probe.requestStates(window, { "_NET_WM_STATE_ABOVE" });
        ASSERT_TRUE(eventually([&] { return contains(probe.states(window), "_NET_WM_STATE_ABOVE"); }, 10000, 10));
        EXPECT_FALSE(contains(probe.states(window), "_NET_WM_STATE_MAXIMIZED_VERT"));
        EXPECT_FALSE(contains(probe.states(window), "_NET_WM_STATE_MAXIMIZED_HORZ"));
        EXPECT_EQ(probe.geometry(window), placed);

        const char* picture = std::getenv("ZORV_WINDOW_PICTURE");
        if (picture != nullptr && !adapterMode)
        {
            EXPECT_TRUE(probe.savePicture(window, picture));
        }

        ASSERT_TRUE(probe.clickCloseButton(window));
        ASSERT_TRUE(copy.waitForExit(20000)) << app.outputOf(0);
        EXPECT_EQ(copy.exitStatus(), 0);
    }

    const auto messages = logFileMessages(app.logText());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), shutdownLine);
    if (adapterMode)
    {
        EXPECT_TRUE(contains(messages, "Connecting to DedARUR Adapter 2"));
    }

    const auto position = std::to_string(placed.x) + " " + std::to_string(placed.y) + " 300 122";
    EXPECT_EQ(settingsFileValues(app.settingsFile()),
              (SettingsValues { { "Adapter", adapterMode ? "2" : "-1" }, { "MIDIIn", "" }, { "MIDIOut", "" }, { "WindowPosition", position } }));

    // without a window manager the window lands exactly where the program puts it
    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    XWindowProbe probe(display.displayName());
    auto& second = app.start(display.displayName());
    ASSERT_TRUE(app.waitForOutput(1, "ZorvTarvane: Disconnected")) << app.outputOf(1);
    const auto window = probe.waitForWindow(title);
    ASSERT_NE(window, 0u) << app.outputOf(1);
    EXPECT_EQ(probe.geometry(window), (XWindowProbe::Geometry { placed.x, placed.y, 300, 122 }));

    second.signal(SIGTERM);
    ASSERT_TRUE(second.waitForExit(20000));
    EXPECT_EQ(second.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealProgram, testing::Values(Mode::port, Mode::adapter),
                         [](const auto& paramInfo) { return std::string(paramInfo.param == Mode::port ? "PortMode" : "AdapterMode"); });

namespace
{
struct Screen
{
    const char* name;
    int width;
    int height;
    bool withWindowManager;
};

void PrintTo(const Screen& screen, std::ostream* out)
{
    *out << screen.name;
}

std::string xvfbScreen(const Screen& screen)
{
    return std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
}

std::string positionText(const XWindowProbe::Geometry& inside)
{
    return std::to_string(inside.x) + " " + std::to_string(inside.y) + " 300 122";
}

// The real program started again and again on one display with one home folder, as a
// user does, and closed each time as a window manager closes it.
class WindowPlace : public testing::TestWithParam<Screen>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(display.running());
        ASSERT_TRUE(probe.connected());
    }

    // Starts a copy; its window once it is shown at its size and keeps still, 0 if none.
    unsigned long start()
    {
        launch();
        return shownWindow();
    }

    void launch()
    {
        running = &app.start(display.displayName());
        ++started;
    }

    unsigned long shownWindow() const
    {
        if (!app.waitForOutput(started - 1, "ZorvTarvane: Disconnected"))
            return 0;
        const auto window = probe.waitForWindow(title);
        const auto atItsSize = [&] {
            const auto g = probe.geometry(window);
            return g.width == 300 && g.height == 122;
        };
        if (window == 0 || !eventually(atItsSize, 10000, 10) || !probe.waitUntilSettled(window))
            return 0;
        return window;
    }

    // The close request comes after every event that the window had before it.
    void close(unsigned long window)
    {
        probe.requestClose(window);
        ASSERT_TRUE(running->waitForExit(20000)) << lastOutput();
        EXPECT_EQ(running->exitStatus(), 0);
    }

    std::string storedPosition() const
    {
        for (const auto& [key, value] : settingsFileValues(app.settingsFile()))
            if (key == "WindowPosition")
                return value;
        return "(none)";
    }

    std::string lastOutput() const { return app.outputOf(started - 1); }

    // The whole window, frame and title bar included, up to the screen's bottom-right corner.
    void expectInTheCorner(unsigned long window) const
    {
        const auto outer = probe.outerGeometry(window);
        EXPECT_GE(outer.x, 0);
        EXPECT_GE(outer.y, 0);
        EXPECT_EQ(outer.x + outer.width, screen.width);
        EXPECT_EQ(outer.y + outer.height, screen.height);
    }

    // The place stored at the last quit, and the window's place at the next start.
    void expectToReopenAt(const XWindowProbe::Geometry& inside)
    {
        EXPECT_EQ(storedPosition(), positionText(inside));
        const auto window = start();
        ASSERT_NE(window, 0u) << lastOutput();
        EXPECT_EQ(probe.geometry(window), inside);
        close(window);
    }

    void storePosition(const std::string& text) const
    {
        mkdir((app.homeFolder() + "/Zorv").c_str(), 0755);
        TempFolder::writeFile(app.settingsFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                                  "  <VALUE name=\"WindowPosition\" val=\"" + text + "\"/>\n</PROPERTIES>\n");
    }

    const Screen& screen = GetParam();
    XvfbDisplay display { screen.withWindowManager, xvfbScreen(screen) };
    XWindowProbe probe { display.displayName() };
    AppUnderTest app;

private:
    ChildProcess* running = nullptr;
    size_t started = 0;
};
} // namespace

TEST_P(WindowPlace, FirstStartShowsTheWholeWindowInTheCornerAndRestartsKeepItsPlace)
{
    const auto window = start();
    ASSERT_NE(window, 0u) << lastOutput();
    const auto first = probe.geometry(window);
    expectInTheCorner(window);
    close(window);

    for (int restart = 1; restart <= 3; ++restart)
    {
        SCOPED_TRACE("restart " + std::to_string(restart));
        expectToReopenAt(first);
    }
}

TEST_P(WindowPlace, AWindowMovedReopensWhereItWasLeft)
{
    const auto window = start();
    ASSERT_NE(window, 0u) << lastOutput();
    const auto placed = probe.geometry(window);

    probe.moveWindow(window, 121, 220);
    ASSERT_TRUE(eventually([&] { return !(probe.geometry(window) == placed); }, 10000, 10));
    ASSERT_TRUE(probe.waitUntilSettled(window));
    const auto left = probe.geometry(window);
    close(window);
    expectToReopenAt(left);
}

// Only a title bar on the screen can be grabbed.
TEST_P(WindowPlace, AStoredPlaceWhereTheTitleBarCannotBeGrabbedGivesWayToTheCorner)
{
    struct Stored
    {
        const char* position;
        bool reachableWithoutFrame;
    };
    // the inside just below the top edge, where only a window without a frame is reached;
    // and a place beyond which no frame fits into the int range
    for (const auto& stored : { Stored { "100 10 300 122", true }, Stored { "-2147483648 -2147483648 300 122", false } })
    {
        SCOPED_TRACE(stored.position);
        storePosition(stored.position);
        const auto window = start();
        ASSERT_NE(window, 0u) << lastOutput();
        if (stored.reachableWithoutFrame && !screen.withWindowManager)
            EXPECT_EQ(probe.geometry(window), (XWindowProbe::Geometry { 100, 10, 300, 122 }));
        else
            expectInTheCorner(window);
        close(window);
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowPlace,
                         testing::Values(Screen { "Framed800x600", 800, 600, true },
                                         Screen { "Framed1024x768", 1024, 768, true },
                                         Screen { "Framed1920x1080", 1920, 1080, true },
                                         Screen { "Bare800x600", 800, 600, false },
                                         Screen { "Bare1024x768", 1024, 768, false },
                                         Screen { "Bare1920x1080", 1920, 1080, false }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

namespace
{
class SlowWindowManager : public WindowPlace
{
};
} // namespace

// The window is shown with its title bar before it is placed; a window manager that takes
// it on late still tells its frame in time.
TEST_P(SlowWindowManager, StillGetsTheWholeWindowInTheCorner)
{
    display.stopWindowManager();
    launch();
    const bool shown = eventually([&] { return probe.hasWindow(title); }, 20000, 5);
    display.continueWindowManager();
    ASSERT_TRUE(shown) << lastOutput();
    const auto window = shownWindow();
    ASSERT_NE(window, 0u) << lastOutput();
    expectInTheCorner(window);
    close(window);
}

INSTANTIATE_TEST_SUITE_P(Screens, SlowWindowManager, testing::Values(Screen { "Framed1024x768", 1024, 768, true }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
