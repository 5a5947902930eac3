/*
 * Starts and ends the program and holds the choices its other parts share through get().
 * initialise installs the platform hooks and opens the log, then creates the settings store before
 * the window, so the restored state is in place when the window is built. shutdown takes both down
 * again and closes the log last.
 */
#include "app/ZorvMIDITNVApplication.h"

#include "app/MainAppWindow.h"
#include "app/MainComponent.h"
#include "app/StoredSettings.h"
#include "engine/Log.h"
#include "platform/QuitSignals.h"
#include "platform/XEventPump.h"

std::unique_ptr<MainAppWindow> gpMainAppWindow;

ZorvMIDITNVApplication::ZorvMIDITNVApplication() = default;

ZorvMIDITNVApplication::~ZorvMIDITNVApplication() = default;

ZorvMIDITNVApplication& ZorvMIDITNVApplication::get()
{
    // Valid only while the application object exists, since getInstance gives null otherwise and
    // the cast is unchecked.
    return *static_cast<ZorvMIDITNVApplication*>(juce::JUCEApplication::getInstance());
}

const juce::String ZorvMIDITNVApplication::getApplicationName()
{
    return "Zorv Tarvane";
}

const juce::String ZorvMIDITNVApplication::getApplicationVersion()
{
    return "1.0.0.6";
}

bool ZorvMIDITNVApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void ZorvMIDITNVApplication::initialise(const juce::String&)
{
    initialised = true;
    QuitSignals::install();
    XEventPump::install();

    Log("************************************************************\n");
    Log(">>> ZorvTarvane launch <<<\n");

    // Reset before the store is created, because the store's constructor may put a saved slot
    // here.
    adapterIndex = -1;
    storedSettings = std::make_unique<StoredSettings>();
    gpMainAppWindow = std::make_unique<MainAppWindow>();
}

void ZorvMIDITNVApplication::shutdown()
{
    // Without this test a refused second copy would log a shutdown for a launch it never logged.
    if (!initialised)
        return;

    // The store first: its last write reads the window's bounds.
    storedSettings.reset();
    gpMainAppWindow.reset();

    Log(">>> ZorvTarvane shutdown <<<\n");
    CloseLog();
}

void ZorvMIDITNVApplication::anotherInstanceStarted(const juce::String&)
{
}

void ZorvMIDITNVApplication::systemRequestedQuit()
{
    juce::JUCEApplicationBase::quit();
}

juce::PropertiesFile::Options ZorvMIDITNVApplication::getPropertyFileOptionsFor(const juce::String& name)
{
    // The name becomes the file's base name: "ZorvTarvane" gives ZorvTarvane.xml in the folder
    // Zorv. The library subfolder counts only on macOS.
    juce::PropertiesFile::Options options;
    options.applicationName = name;
    options.filenameSuffix = "xml";
    options.folderName = "Zorv";
    options.osxLibrarySubFolder = "Application Support";
    return options;
}

void ZorvMIDITNVApplication::getMIDIPorts(int* in, int* out)
{
    *in = midiInIndex;
    *out = midiOutIndex;
}

void ZorvMIDITNVApplication::setMIDIPorts(int in, int out)
{
    midiInIndex = in;
    midiOutIndex = out;
}

void ZorvMIDITNVApplication::setWindowPosition(juce::Rectangle<int>* position)
{
    windowPosition = *position;
}

juce::Label* ZorvMIDITNVApplication::getStatusLabel()
{
    if (gpMainAppWindow == nullptr)
        return nullptr;

    auto* content = gpMainAppWindow->getContentComponent();
    if (content == nullptr)
        return nullptr;

    // The cast is unchecked, so the window's content must stay a MainComponent.
    return static_cast<MainComponent*>(content)->statusLabel.get();
}
