/*
 * Gives each test a scratch directory, and compares outputs with failure messages that stay short.
 * SetUp records the directory's path and the process that made it; TearDown and ExitDeathTestChild
 * decide from that record whether to remove the tree.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

std::string KeyedLine(const std::string& rest)
{
    return "k=1234567" + rest + "\n";
}

std::string Excerpt(const std::string& text, std::size_t around)
{
    constexpr std::size_t CONTEXT_BYTES = 40;  // enough to find the line
    // Byte 100 gives an excerpt of bytes 60 to 139. Near the start the unsigned subtraction would
    // wrap, so it begins at 0.
    const std::size_t from = around > CONTEXT_BYTES ? around - CONTEXT_BYTES : 0;
    return ::testing::PrintToString(text.substr(std::min(from, text.size()), 2 * CONTEXT_BYTES));
}

void ExpectSameBytes(const std::string& actual, const std::string& expected)
{
    constexpr std::size_t FULLY_SHOWN_OUTPUT_BYTES = 4096;
    if (actual.size() <= FULLY_SHOWN_OUTPUT_BYTES && expected.size() <= FULLY_SHOWN_OUTPUT_BYTES) {
        EXPECT_EQ(actual, expected);
        return;
    }
    // Stops at the end of the shorter output: "abc" against "abcd" gives offset 3 with only one
    // iterator at its end, which still fails.
    const auto [actual_end, expected_end] =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const std::size_t offset = static_cast<std::size_t>(actual_end - actual.begin());
    EXPECT_TRUE(actual_end == actual.end() && expected_end == expected.end())
        << "standard output of " << actual.size() << " bytes, expected " << expected.size()
        << "; first difference at byte " << offset << ":\n  actual:   " << Excerpt(actual, offset)
        << "\n  expected: " << Excerpt(expected, offset);
}

void TemporaryDirectoryTest::SetUp()
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr ? temporary : "/tmp") + "/pluck-test-XXXXXX";
    // mkdtemp fills in the X's in place, so root_ is set only afterwards; on failure it stays
    // empty and TearDown removes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    root_ = pattern;
    made_by_ = getpid();
    // An unprivileged user must reach the fixtures.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
}

namespace {

// Removes `root` and all below it, with whatever permissions a test left.
void RemoveTree(const std::string& root)
{
    // Directories made unreadable by a test are put back so they can go.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The increment is what descends into a directory, so its permissions must be restored
        // before that. Links are passed over because chmod would follow them, possibly out of the
        // tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root, ignored);
}

}  // namespace

void TemporaryDirectoryTest::TearDown()
{
    if (!root_.empty())
        RemoveTree(root_);
}

void TemporaryDirectoryTest::ExitDeathTestChild(int status)
{
    if (!root_.empty() && made_by_ == getpid())
        RemoveTree(root_);
    _exit(status);
}

std::string TemporaryDirectoryTest::NewCaseDirectory()
{
    const std::string directory = root_ + "/case" + std::to_string(case_count_++);
    std::filesystem::create_directory(directory);
    // Creation is subject to the umask, chmod is not: under 077 the directory would stay at 0700.
    chmod(directory.c_str(), 0755);
    return directory;
}

std::vector<std::string> CommandFromEnvironment(const char* name, std::vector<std::string> fallback)
{
    const char* command = std::getenv(name);
    if (command == nullptr || *command == '\0')
        return fallback;
    std::vector<std::string> words;
    // Splits on whitespace alone, without quoting, so a path containing a space becomes two words.
    std::istringstream stream(command);
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}
