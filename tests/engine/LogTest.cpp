/*
 * Checks the message log end to end: the tests call Log and CloseLog, then read back the log file
 * and the captured standard error. The fixture makes a temporary folder the working directory,
 * where the log file is expected to appear. gpLog is state of the process: null until a first
 * message opens the file, and null again after CloseLog. Tests close the log before they look at
 * the file's text, then split it with linesOf and match lines with isLine, which leaves the time
 * in the stamp out of the comparison.
 */
#include "engine/Log.h"

#include "support/LogFileMessages.h"
#include "support/StderrCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Every test runs in a process of its own, in a fresh working directory, with
// standard error (where LOG_PERROR copies the system log) going to a file.
// Every test runs in a process of its own, in a fresh working directory, with
// standard error (where LOG_PERROR copies the system log) going to a file.
class LogTest : public testing::Test
{
protected:
    // Must succeed before a test's first Log, since the log file is looked for in the working
    // directory. The assertions end the test here if the folder is missing.
    void SetUp() override
    {
        ASSERT_FALSE(folder.path().empty());
        ASSERT_EQ(chdir(folder.path().c_str()), 0);
    }

    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the log is closed while its
        // folder still exists.
        CloseLog();
        // Leaves the folder, so that it is not the working directory when its object is destroyed.
        chdir("/");
    }

    std::string logFile() const { return folder.child("ZorvTarvane.log"); }
    std::string logText() const { return TempFolder::readFile(logFile()); }
    std::string stderrText() const { return stderrCopy.text(); }

    TempFolder folder;
    StderrCapture stderrCopy;
};

bool isLine(const std::string& line, const std::string& message)
{
    // The stamp is tested first: a line without one gives false before substr, which would throw
    // on a line shorter than the stamp. The comparison starts one character after the stamp, past
    // the blank.
    return startsWithLogTimeStamp(line) && line.substr(logTimeStampLength + 1) == message;
}

// Text after the last line end counts as a line, but a closing line end adds no empty one: "a\nb"
// and "a\nb\n" both give two lines. Empty text gives none.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}
} // namespace

TEST_F(LogTest, FirstMessageOpensTheFileWhichStartsWithStampBlankAndMessage)
{
    ASSERT_FALSE(TempFolder::exists(logFile()));
    EXPECT_EQ(gpLog, nullptr);

    EXPECT_EQ(Log("Connected to %s\n", "127.0.0.2"), 0);
    EXPECT_NE(gpLog, nullptr);
    CloseLog();

    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLine(lines[0], "Connected to 127.0.0.2")) << lines[0];
    // linesOf does not tell whether the last line was ended, so that is checked here. One line was
    // found above, so the text is not empty and back() is defined.
    EXPECT_EQ(logText().back(), '\n');
    // Searched for instead of compared, because syslog puts text of its own before the message.
    EXPECT_NE(stderrText().find("Connected to 127.0.0.2\n"), std::string::npos) << stderrText();
}

TEST_F(LogTest, AppendsToAnExistingFileAndReopensAfterCloseLog)
{
    // The file has to exist before the first Log, so that a truncating open would show as a
    // missing first line.
    TempFolder::writeFile(logFile(), "an earlier run\n");

    Log("first\n");
    EXPECT_TRUE(CloseLog());
    EXPECT_EQ(gpLog, nullptr);
    // gpLog is null again here, so this call has to open the file a second time and still keep
    // both earlier lines.
    Log("second %d\n", 2);
    CloseLog();

    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "an earlier run");
    EXPECT_TRUE(isLine(lines[1], "first"));
    EXPECT_TRUE(isLine(lines[2], "second 2"));
}

TEST_F(LogTest, NothingIsWrittenAnywhereWhileTheWorkingDirectoryIsNotWritable)
{
    // root writes anywhere; this process is the test's alone, so it may give that up
    if (geteuid() == 0)
    {
        // Changing owners needs root, so it comes before the ids are given up.
        ASSERT_EQ(chown(folder.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(stderrCopy.path().c_str(), 65534, 65534), 0);
        // The part before the last '/' is the folder of the captured text. It changes owner too,
        // so that the new user can still reach the file in it.
        ASSERT_EQ(chown(stderrCopy.path().substr(0, stderrCopy.path().rfind('/')).c_str(), 65534, 65534), 0);
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    // The folder can still be read and entered, but no file can be created in it.
    ASSERT_EQ(chmod(folder.path().c_str(), 0555), 0);

    Log("lost %d\n", 1);
    Log("lost %d\n", 2);
    EXPECT_EQ(gpLog, nullptr);
    EXPECT_FALSE(TempFolder::exists(logFile()));
    // A message that finds no file to go to is kept from the system log as well.
    EXPECT_EQ(stderrText(), "");

    // A failed open is not remembered for good: once the folder is writable, the next Log opens
    // the file.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    Log("found\n");
    CloseLog();

    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLine(lines[0], "found"));
    EXPECT_EQ(stderrText().find("lost"), std::string::npos);
    EXPECT_NE(stderrText().find("found"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutInTheFileButReachesTheSystemLogWhole)
{
    // 10000 bytes with the line end, which is more than the file takes of one message.
    const std::string message = std::string(9999, 'x') + "\n";
    Log("%s", message.c_str());
    Log("next\n");
    CloseLog();

    // the first 8191 bytes without their line end, so the next message follows on the same line
    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), 1u);
    constexpr size_t stampAndBlank = logTimeStampLength + 1;
    const auto& line = lines[0];
    // Makes sure that the substr calls below stay within the line.
    ASSERT_GT(line.size(), stampAndBlank + 8191);
    EXPECT_TRUE(startsWithLogTimeStamp(line));
    EXPECT_EQ(line.substr(stampAndBlank, 8191), std::string(8191, 'x'));
    EXPECT_TRUE(isLine(line.substr(stampAndBlank + 8191), "next"));

    EXPECT_NE(stderrText().find(message), std::string::npos) << "the system log's copy is cut";
}

TEST_F(LogTest, LinesOfTwoThreadsNeverInterleave)
{
    constexpr int linesPerThread = 500;
    auto writer = [](char tag) {
        // 200 equal letters, so a byte of the other thread inside a line is seen at once.
        const std::string body(200, tag);
        for (int i = 0; i < linesPerThread; ++i)
            Log("%s %d\n", body.c_str(), i);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    CloseLog();

    int seen[2] = { 0, 0 };
    for (const auto& line : linesOf(logText()))
    {
        constexpr size_t stampLength = logTimeStampLength + 1;
        // The 200 letters and the blank make 201 characters, and at least one digit has to follow.
        ASSERT_GT(line.size(), stampLength + 201) << line;
        ASSERT_TRUE(startsWithLogTimeStamp(line)) << line;
        const char tag = line[stampLength];
        ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
        const int which = tag == 'a' ? 0 : 1;
        EXPECT_EQ(line.substr(stampLength, 201), std::string(200, tag) + " ") << line;
        // A thread numbers its lines from 0, so the number expected is the count of its lines seen
        // so far. A lost, doubled or swapped line fails here.
        EXPECT_EQ(line.substr(stampLength + 201), std::to_string(seen[which])) << "a thread's lines keep their order";
        ++seen[which];
    }
    EXPECT_EQ(seen[0], linesPerThread);
    EXPECT_EQ(seen[1], linesPerThread);
}
