#pragma once

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <map>
#include <memory>
#include <string>

// The real ZorvTarvane binary, started as a user starts it: from a working directory
// of its own (where its log goes) with a home folder of its own (where its settings go).
class AppUnderTest
{
public:
    AppUnderTest();

    // Starts a copy of the program; several may run at once. Its standard output and
    // error go to the file outputOf(copy).
    ChildProcess& start(const std::string& display, const std::map<std::string, std::string>& extraEnvironment = {});

    std::string logText() const { return TempFolder::readFile(workingDirectory() + "/ZorvTarvane.log"); }
    std::string outputOf(size_t copy) const { return TempFolder::readFile(outputFile(copy)); }
    std::string settingsFile() const { return home.path() + "/Zorv/ZorvTarvane.xml"; }
    const std::string& homeFolder() const { return home.path(); }
    std::string workingDirectory() const { return home.child("work"); }

    // Waits until the copy has written the text to its standard error (the system log's copy).
    bool waitForOutput(size_t copy, const std::string& text, int timeoutMs = 20000) const;

private:
    std::string outputFile(size_t copy) const { return output.child("output-" + std::to_string(copy)); }

    TempFolder home { "zorv-home" };
    TempFolder output { "zorv-output" };
    std::vector<std::unique_ptr<ChildProcess>> copies;
};
