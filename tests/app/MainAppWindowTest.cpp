#include "AppFixture.h"

#include "XWindowProbe.h"
#include "app/MainAppWindow.h"
#include "app/MainComponent.h"

namespace
{
struct Placement
{
    const char* name;
    juce::Rectangle<int> stored;
    bool usesStoredPosition;
};

class MainAppWindowTest : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(InProcessDisplay::use());
    }

    void create(juce::Rectangle<int> stored = {})
    {
        app().setWindowPosition(&stored);
        gpMainAppWindow = std::make_unique<MainAppWindow>();
    }

    MainAppWindow& window() { return *gpMainAppWindow; }

    unsigned long nativeWindow() const
    {
        return static_cast<unsigned long>(reinterpret_cast<juce::pointer_sized_uint>(gpMainAppWindow->getPeer()->getNativeHandle()));
    }
};

void PrintTo(const Placement& placement, std::ostream* out)
{
    *out << placement.name;
}

class WindowPlacement : public MainAppWindowTest, public testing::WithParamInterface<Placement>
{
};
} // namespace

TEST_P(WindowPlacement, UsesTheStoredPositionOnlyWhenBothCoordinatesAreNonZero)
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(display->userArea, juce::Rectangle<int>(0, 0, InProcessDisplay::screenWidth, InProcessDisplay::screenHeight));

    create(GetParam().stored);

    const auto expected = GetParam().usesStoredPosition ? GetParam().stored.getPosition()
                                                        : juce::Point<int>(500, 456);
    EXPECT_EQ(window().getBounds(), juce::Rectangle<int>(expected.x, expected.y, 300, 122));

    // without a window manager the window lands where it was put
    XWindowProbe probe(InProcessDisplay::name());
    ASSERT_TRUE(probe.connected());
    EXPECT_EQ(probe.geometry(nativeWindow()), (XWindowProbe::Geometry { expected.x, expected.y, 300, 122 }));
}

INSTANTIATE_TEST_SUITE_P(Stored, WindowPlacement,
                         testing::Values(Placement { "Nothing", {}, false },
                                         Placement { "XIsZero", { 0, 480, 0, 0 }, false },
                                         Placement { "YIsZero", { 480, 0, 0, 0 }, false },
                                         Placement { "LeftOfTheMainDisplay", { -640, 300, 0, 0 }, true },
                                         Placement { "SizeIsIgnored", { 40, 60, 500, 400 }, true }),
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

    const auto fixed = [&] {
        const auto limits = probe.sizeLimits(nativeWindow());
        return limits.hasMinimum && limits.hasMaximum && limits.minWidth == 300 && limits.maxWidth == 300
               && limits.minHeight == 122 && limits.maxHeight == 122;
    };
    // JUCE's own setBounds drops the limits each time; they come back once its hints have arrived
    for (const auto& position : { juce::Point<int>(40, 60), juce::Point<int>(120, 90), juce::Point<int>(-640, 300) })
    {
        window().setTopLeftPosition(position);
        EXPECT_TRUE(pumpUntil(fixed)) << position.toString();
        EXPECT_EQ(probe.geometry(nativeWindow()), (XWindowProbe::Geometry { position.x, position.y, 300, 122 }));
    }
}
