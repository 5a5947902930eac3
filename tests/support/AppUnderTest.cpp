/*
 * Runs copies of the program that share one home and working folder; each copy's index in the list
 * names its output file, which waitForOutput polls.
 */
#include "support/AppUnderTest.h"

#include "support/Eventually.h"

#include <sys/stat.h>

AppUnderTest::AppUnderTest()
{
    mkdir(workingDirectory().c_str(), 0755);
}

ChildProcess& AppUnderTest::start(const std::string& display, const std::map<std::string, std::string>& extraEnvironment)
{
    std::map<std::string, std::string> environment { { "HOME", home.path() }, { "DISPLAY", display } };
    // Callers' entries go in last, so they can replace HOME or DISPLAY.
    for (const auto& entry : extraEnvironment)
        environment[entry.first] = entry.second;

    // The first copy gets 0 and writes to output-0.
    const auto copy = copies.size();
    copies.push_back(std::make_unique<ChildProcess>(ChildProcess::Options {
        { ZORV_APP_PATH }, workingDirectory(), environment, outputFile(copy), false }));
    return *copies.back();
}

bool AppUnderTest::waitForOutput(size_t copy, const std::string& text, int timeoutMs) const
{
    return eventually([&] { return outputOf(copy).find(text) != std::string::npos; }, timeoutMs, 10);
}
