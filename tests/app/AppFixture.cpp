/*
 * Sets up and dismantles the process-wide state around each application test: the HOME variable,
 * the working directory, the mixer flag, the window and the log. SetUp() redirects the folders
 * before it creates the application, and TearDown() releases things in the reverse direction. The
 * settings and log helpers work on files in the temporary home, while the pumping helpers run
 * JUCE's event loop on the calling thread. The display functions share one lazily started X
 * server.
 */
#include "AppFixture.h"

#include "app/MainAppWindow.h"
#include "engine/BackgroundThread.h"
#include "engine/Log.h"
#include "support/LogFileMessages.h"
#include "support/XvfbDisplay.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

void AppFixture::SetUp()
{
    setenv("HOME", home.path().c_str(), 1);
    previousDirectory = juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString();
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    gbUseMixerAPI = false;
    application = std::make_unique<ZorvMIDITNVApplication>();
}

void AppFixture::TearDown()
{
    // The window goes before the application object, and the log is closed only after both are
    // gone.
    gpMainAppWindow.reset();
    application.reset();
    CloseLog();
    gbUseMixerAPI = false;
    if (!previousDirectory.empty())
    {
        EXPECT_EQ(chdir(previousDirectory.c_str()), 0);
    }
}

void AppFixture::writeSettings(const std::string& text)
{
    // The result is ignored because the folder may already exist from an earlier call.
    mkdir(home.child("Zorv").c_str(), 0755);
    TempFolder::writeFile(settingsFile(), text);
}

void AppFixture::writeSettings(const Values& values)
{
    juce::XmlElement root("PROPERTIES");
    for (const auto& [name, value] : values)
    {
        auto* element = root.createNewChildElement("VALUE");
        element->setAttribute("name", juce::String(name));
        element->setAttribute("val", juce::String(value));
    }
    writeSettings(root.toString().toStdString());
}

AppFixture::Values AppFixture::storedValues() const
{
    return settingsFileValues(settingsFile());
}

std::string AppFixture::logText() const
{
    {
        // Flushing under the log's own lock keeps gpLog from being closed or replaced meanwhile by
        // code that takes the same lock. Without the flush, buffered lines would be absent from
        // the file read below.
        const juce::ScopedLock lock(gLogLock);
        if (gpLog != nullptr)
            fflush(gpLog);
    }
    return TempFolder::readFile(home.child("ZorvTarvane.log"));
}

std::vector<std::string> AppFixture::logMessages() const
{
    return logFileMessages(logText());
}

bool AppFixture::pumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

void AppFixture::deliverPendingMessages()
{
    // Messages are delivered in the order they were posted.
    bool delivered = false;
    juce::MessageManager::callAsync([&delivered] { delivered = true; });
    pumpUntil([&] { return delivered; });
}

namespace
{
// JUCE ignores X errors in a program of its own (it installs this handler then) but not
// in a test, where Xlib's default handler would end the process at the first one.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

XvfbDisplay* startedDisplay()
{
    // Constructed on the first call only, so a failed start is not tried again and later calls
    // keep returning null.
    static XvfbDisplay display(false, std::to_string(InProcessDisplay::screenWidth) + "x"
                                          + std::to_string(InProcessDisplay::screenHeight) + "x24");
    return display.running() ? &display : nullptr;
}
} // namespace

bool InProcessDisplay::use()
{
    auto* display = startedDisplay();
    if (display == nullptr)
        return false;
    display->useInThisProcess();
    XSetErrorHandler(ignoreXError);
    return true;
}

const std::string& InProcessDisplay::name()
{
    // A static empty string, because the function returns a reference that must outlive the call.
    static const std::string none;
    auto* display = startedDisplay();
    return display != nullptr ? display->displayName() : none;
}
