#pragma once

#include "app/ZorvMIDITNVApplication.h"
#include "support/SettingsFileValues.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A test with the application object, as the running program has it, but without
// initialise: its home folder (settings) and working directory (log) are its own.
class AppFixture : public testing::Test
{
public:
    // Keys and values of the settings file, in file order.
    using Values = SettingsValues;

protected:
    void SetUp() override;
    void TearDown() override;

    ZorvMIDITNVApplication& app() { return *application; }
    std::string settingsFile() const { return home.path() + "/Zorv/ZorvTarvane.xml"; }
    void writeSettings(const std::string& text);
    // A file in the framework's own properties form.
    void writeSettings(const Values& values);
    // The file's keys and values in file order; empty when it is no properties file.
    Values storedValues() const;
    // The log file so far.
    std::string logText() const;
    // The log's messages without their time stamps and line ends.
    std::vector<std::string> logMessages() const;

    // Runs the event loop in short slices until the condition holds or the deadline passes.
    static bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000);
    // Runs the event loop until every message posted before this call has been delivered.
    static void deliverPendingMessages();

    TempFolder home { "zorv-app-home" };

private:
    std::unique_ptr<ZorvMIDITNVApplication> application;
    std::string previousDirectory;
};

// The X server that this test process's own windows go to: started once, with the
// window-manager atoms, and stopped only when the process ends, after JUCE has let go
// of it. JUCE on Linux takes a display's whole area as its user area.
namespace InProcessDisplay
{
constexpr int screenWidth = 800;
constexpr int screenHeight = 578;
// Starts it and points this process at it; false when it could not be started.
bool use();
const std::string& name();
} // namespace InProcessDisplay
