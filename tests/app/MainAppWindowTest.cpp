/*
 * Opens the main window on an X display of the tests' own and checks where it lands, what it holds
 * and what the X server knows about it. A position arrives either through the settings file and
 * StoredSettings or directly through app(); both come before the window is built, because it takes
 * its place while it is constructed. Two tests compare JUCE's view of the window with the one
 * XWindowProbe reads from the server. The rule for reachable positions is also tested alone, with
 * display layouts passed in as data.
 */
#include "AppFixture.h"

#include "XWindowProbe.h"
#include "app/MainAppWindow.h"
#include "app/MainComponent.h"
#include "app/StoredSettings.h"

#include <algorithm>
#include <vector>

namespace
{
class MainAppWindowTest : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(InProcessDisplay::use());
    }

    // The callers pass { 40, 60, 0, 0 }: both coordinates have to be nonzero for a position to be
    // used, and the empty size does no harm because the window keeps its own 300 by 122.
    void create(juce::Rectangle<int> stored = {})
    {
        app().setWindowPosition(&stored);
        gpMainAppWindow = std::make_unique<MainAppWindow>();
    }

    MainAppWindow& window() { return *gpMainAppWindow; }

    // On X11 the handle is the window's ID carried in a pointer, hence the detour through an
    // integer. getPeer() is null until the window is on the desktop.
    unsigned long nativeWindow() const
    {
        return static_cast<unsigned long>(reinterpret_cast<juce::pointer_sized_uint>(gpMainAppWindow->getPeer()->getNativeHandle()));
    }
};

// The display is 800 by 578 and the window 300 by 122: when the stored position is not
// used, the window goes to (500, 456).
struct Placement
{
    const char* name;
    const char* stored; // "WindowPosition" in the settings file; null: no value
    // False means the bottom right corner: 800 - 300 = 500 and 578 - 122 = 456.
    bool usesStoredPosition;
};

void PrintTo(const Placement& placement, std::ostream* out)
{
    *out << placement.name;
}

class WindowPlacement : public MainAppWindowTest, public testing::WithParamInterface<Placement>
{
};
} // namespace

TEST_P(WindowPlacement, PutsTheWindowWhereAUserCanReachItAndQuitWritesWhereItWent)
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(display->userArea, juce::Rectangle<int>(0, 0, InProcessDisplay::screenWidth, InProcessDisplay::screenHeight));
    const auto& placement = GetParam();
    if (placement.stored != nullptr)
        writeSettings(Values { { "WindowPosition", placement.stored } });

    auto store = std::make_unique<StoredSettings>();
    gpMainAppWindow = std::make_unique<MainAppWindow>();

    const auto expected = placement.usesStoredPosition
                              ? juce::Rectangle<int>::fromString(placement.stored).getPosition()
                              : juce::Point<int>(500, 456);
    EXPECT_EQ(window().getBounds(), juce::Rectangle<int>(expected.x, expected.y, 300, 122));
    // without a window manager the window lands where it was put
    XWindowProbe probe(InProcessDisplay::name());
    ASSERT_TRUE(probe.connected());
    EXPECT_EQ(probe.geometry(nativeWindow()), (XWindowProbe::Geometry { expected.x, expected.y, 300, 122 }));

    // The file is read back only after the store is gone, which stands for quitting; the window is
    // still open at that moment.
    store.reset();
    const auto values = storedValues();
    const auto written = std::find_if(values.begin(), values.end(),
                                      [](const auto& value) { return value.first == "WindowPosition"; });
    ASSERT_NE(written, values.end());
    // The real size is written, not the one read: "40 60 500 400" comes back as "40 60 300 122",
    // and a refused position is replaced by "500 456 300 122".
    EXPECT_EQ(written->second, juce::Rectangle<int>(expected.x, expected.y, 300, 122).toString().toStdString());
}

// A zero in either coordinate counts as no position. Sideways, 150 visible pixels are enough (-150
// + 300, 800 - 650) and 50 are not (-250 + 300, 800 - 750). Downwards, a top edge at 540 leaves 38
// pixels and stands, one at 570 leaves 8 and is refused. Near the limit, 2147483600 + 300 no
// longer fits an int, so the right edge cannot be computed in plain int arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Stored, WindowPlacement,
    testing::Values(Placement { "Nothing", nullptr, false },
                    Placement { "XIsZero", "0 480 0 0", false },
                    Placement { "YIsZero", "480 0 0 0", false },
                    Placement { "OnScreenSizeIgnored", "40 60 500 400", true },
                    Placement { "PartlyOffTheLeft", "-150 300 300 122", true },
                    Placement { "PartlyOffTheRight", "650 300 300 122", true },
                    Placement { "PartlyOffTheBottom", "100 540 300 122", true },
                    Placement { "MostlyOffTheLeft", "-250 300 300 122", false },
                    Placement { "MostlyOffTheRight", "750 300 300 122", false },
                    Placement { "TopEdgeOffTheBottom", "100 570 300 122", false },
                    Placement { "TopEdgeAboveTheScreen", "100 -10 300 122", false },
                    // no display lies left of this one
                    Placement { "WhollyOffTheLeft", "-640 300 300 122", false },
                    Placement { "WhollyOffTheRight", "5000 300 300 122", false },
                    Placement { "WhollyAbove", "-30000 -30000 300 122", false },
                    Placement { "WhollyBelow", "100 5000 300 122", false },
                    Placement { "AtTheIntLimit", "2147483647 2147483647 300 122", false },
                    Placement { "RightEdgeBeyondTheIntLimit", "2147483600 100 300 122", false },
                    Placement { "AtTheNegativeIntLimit", "-2147483648 -2147483648 300 122", false }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

namespace
{
// Displays this test's X server cannot show: beside, above or left of the main one.
struct Reach
{
    const char* name;
    juce::Point<int> position;
    std::vector<juce::Rectangle<int>> userAreas;
    bool reachable;
};

void PrintTo(const Reach& reach, std::ostream* out)
{
    *out << reach.name;
}

// This needs no AppFixture: isReachable is static and gets the areas as an argument, so neither
// application nor display is involved.
class ReachableWindow : public testing::TestWithParam<Reach>
{
};

const juce::Rectangle<int> mainArea { 0, 0, 800, 578 };
} // namespace

TEST_P(ReachableWindow, NeedsItsTopEdgeOnOneDisplay)
{
    juce::Array<juce::Rectangle<int>> areas;
    for (const auto& area : GetParam().userAreas)
        areas.add(area);

    EXPECT_EQ(MainAppWindow::isReachable(GetParam().position, areas), GetParam().reachable);
}

// The first two cases share a position and differ only in the second display. At x = 750 the main
// display holds 50 pixels, too few by themselves, but its neighbour holds the other 250. With no
// areas even (40, 60) is unreachable.
INSTANTIATE_TEST_SUITE_P(
    Displays, ReachableWindow,
    testing::Values(Reach { "OnADisplayLeftOfTheMainOne", { -640, 300 }, { mainArea, { -640, 0, 640, 480 } }, true },
                    Reach { "LeftOfTheMainOneWithNoDisplayThere", { -640, 300 }, { mainArea }, false },
                    Reach { "OnADisplayAboveTheMainOne", { 100, -400 }, { mainArea, { 0, -578, 800, 578 } }, true },
                    // 50 pixels on the main display, 250 on the one to its right
                    Reach { "MostlyOnTheDisplayToTheRight", { 750, 300 }, { mainArea, { 800, 0, 640, 480 } }, true },
                    Reach { "NoDisplayAtAll", { 40, 60 }, {}, false }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(MainAppWindowTest, IsTitledAndHoldsItsContentAtItsSize)
{
    create({ 40, 60, 0, 0 });

    EXPECT_EQ(window().getName(), "Zorv Tarvane");
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(window().isUsingNativeTitleBar());
    EXPECT_EQ(window().getBackgroundColour(), juce::Colour(0xff3f3f3f));
    auto* content = dynamic_cast<MainComponent*>(window().getContentComponent());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->getBounds(), juce::Rectangle<int>(0, 0, 300, 122));
    EXPECT_EQ(app().getStatusLabel(), content->statusLabel.get());
    EXPECT_EQ(&content->statusLabel->getLookAndFeel(), &juce::LookAndFeel::getDefaultLookAndFeel());
    EXPECT_NE(dynamic_cast<juce::LookAndFeel_V3*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);

    // The application keeps a plain pointer to the label, so it has to be cleared when the window
    // takes the label with it.
    gpMainAppWindow.reset();
    EXPECT_EQ(app().getStatusLabel(), nullptr);
}

TEST_F(MainAppWindowTest, OffersMinimiseAndCloseButNoMaximiseAndNoResizing)
{
    create({ 40, 60, 0, 0 });

    const int style = window().getDesktopWindowStyleFlags();
    EXPECT_NE(style & juce::ComponentPeer::windowHasMinimiseButton, 0);
    EXPECT_NE(style & juce::ComponentPeer::windowHasCloseButton, 0);
    EXPECT_EQ(style & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_EQ(style & juce::ComponentPeer::windowIsResizable, 0);
    EXPECT_FALSE(window().isResizable());
}

TEST_F(MainAppWindowTest, TellsTheWindowManagerItsSizeIsFixedAfterEveryMove)
{
    create({ 40, 60, 0, 0 });
    XWindowProbe probe(InProcessDisplay::name());
    ASSERT_TRUE(probe.connected());

    // Equal minimum and maximum in both directions tell a window manager that the size is fixed.
    // Each call asks the server afresh, so the lambda can be polled.
    const auto fixed = [&] {
        const auto limits = probe.sizeLimits(nativeWindow());
        return limits.hasMinimum && limits.hasMaximum && limits.minWidth == 300 && limits.maxWidth == 300
               && limits.minHeight == 122 && limits.maxHeight == 122;
    };
    // JUCE's own setBounds drops the limits each time; they come back once its hints have arrived
    for (const auto& position : { juce::Point<int>(40, 60), juce::Point<int>(120, 90), juce::Point<int>(-640, 300) })
    {
        // The first position is where the window already stands. The last lies wholly off the
        // screen: a move by code is not held to the rule used at startup.
        window().setTopLeftPosition(position);
        EXPECT_TRUE(pumpUntil(fixed)) << position.toString();
        EXPECT_EQ(probe.geometry(nativeWindow()), (XWindowProbe::Geometry { position.x, position.y, 300, 122 }));
    }
}
