/*
 * Starts a program with posix_spawn and follows it until it has been reaped. The constructor
 * prepares arguments, environment and descriptors; later calls work on the pid, the status and the
 * write end of the input pipe. Only hasExited reaps the child and sets status, so exitStatus stays
 * -1 until hasExited or waitForExit has seen the end.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
// Keying by name leaves one entry per variable, so an override replaces ours instead of standing
// beside it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides)
{
    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            all[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : overrides)
        all[key] = value;

    std::vector<std::string> result;
    for (const auto& [key, value] : all)
        result.push_back(key + "=" + value);
    return result;
}

// The pointers reach into the given strings, so these must stay unchanged until the spawn; the
// null ends the list as exec expects.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}
} // namespace

ChildProcess::ChildProcess(const Options& options)
{
    auto arguments = options.arguments;
    auto environment = mergedEnvironment(options.environment);
    auto argv = pointersTo(arguments);
    auto envp = pointersTo(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);

    int inputPipe[2] = { -1, -1 };
    // Both pipe ends close on exec and only the copy on descriptor 0 survives, so the child cannot
    // hold its own input open.
    if (options.pipeStandardInput && pipe2(inputPipe, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    const std::string output = options.outputFile.empty() ? "/dev/null" : options.outputFile;
    // Actions run in order: the output opens before the directory change, so a relative path
    // counts from our directory.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
        pid = child;
    posix_spawn_file_actions_destroy(&actions);

    if (inputPipe[0] >= 0)
    {
        close(inputPipe[0]);
        inputFd = inputPipe[1];
    }
}

ChildProcess::~ChildProcess()
{
    closeInput();
    if (pid > 0 && !hasExited())
    {
        // Waiting after the kill reaps the child, so that no zombie stays behind.
        kill(pid, SIGKILL);
        waitForExit(10000);
    }
}

void ChildProcess::signal(int signalNumber) const
{
    // A reaped pid may come to belong to another process, so a known status stops the signal.
    if (pid > 0 && status < 0)
        kill(pid, signalNumber);
}

bool ChildProcess::hasExited()
{
    // A child that never started counts as ended, which lets waits return at once.
    if (pid <= 0)
        return true;
    if (status >= 0)
        return true;

    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, WNOHANG) != pid)
        return false;

    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return true;
}

bool ChildProcess::waitForExit(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!hasExited())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ChildProcess::writeInput(const std::string& text) const
{
    if (inputFd < 0)
        return false;
    size_t done = 0;
    while (done < text.size())
    {
        const auto n = ::write(inputFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput()
{
    if (inputFd >= 0)
    {
        close(inputFd);
        inputFd = -1;
    }
}
