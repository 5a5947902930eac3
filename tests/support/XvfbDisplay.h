#pragma once

#include "support/TempFolder.h"

#include <memory>
#include <string>

class ChildProcess;

// A private X server for tests that put windows on a desktop, optionally with a
// window manager. The atoms of the window-manager protocols are created up front,
// since JUCE only looks them up and gives its windows no delete protocol otherwise.
class XvfbDisplay
{
public:
    explicit XvfbDisplay(bool withWindowManager = false, const std::string& screen = "1024x768x24");
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool running() const { return !name.empty(); }
    // ":N", for DISPLAY
    const std::string& displayName() const { return name; }
    // Makes this process's own JUCE and X clients use the display.
    void useInThisProcess() const;
    // Freezes and thaws the window manager, as a loaded machine may leave it behind.
    void stopWindowManager() const;
    void continueWindowManager() const;

private:
    TempFolder windowManagerFolder { "zorv-wm" };
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> windowManager;
    std::string name;
};
