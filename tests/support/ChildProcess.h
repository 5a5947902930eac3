#pragma once

#include <map>
#include <string>
#include <vector>

// A program started the way a user starts it, with its own working directory and
// environment, its standard output and error collected in files.
class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> arguments;          // the program first
        std::string workingDirectory;                // empty: inherit
        std::map<std::string, std::string> environment; // added to or replacing ours
        std::string outputFile;                      // standard output and error; empty: /dev/null
        bool pipeStandardInput = false;
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess(); // kills a child that still runs

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    int processId() const { return pid; }
    void signal(int signalNumber) const;
    // Waits up to timeoutMs for the child to end; false when it still runs.
    bool waitForExit(int timeoutMs);
    bool hasExited();
    // The exit status, or 128 + the signal number that ended it; -1 while it runs.
    int exitStatus() const { return status; }
    // Writes to the child's standard input (Options::pipeStandardInput).
    bool writeInput(const std::string& text) const;
    void closeInput();

private:
    int pid = -1;
    int status = -1;
    int inputFd = -1;
};
