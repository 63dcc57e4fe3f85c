// What the suites that run the built program share: a temporary directory a
// test, byte-exact comparison of large outputs, and the fixture vocabulary.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The unprivileged user that root drops to where permissions are tested.
inline constexpr uid_t NOBODY_USER = 65534;
inline constexpr gid_t NOBODY_GROUP = 65534;

// The words of the environment variable `name`, a whitespace-separated
// command prefix; `fallback` when it is unset or empty.
std::vector<std::string> CommandFromEnvironment(const char* name, std::vector<std::string> fallback);

// "k=" and then seven bytes' skip: the tail written is "67" + `rest`.
std::string KeyedLine(const std::string& rest);

// A few dozen bytes of `text` around byte `around`, printed for a message.
std::string Excerpt(const std::string& text, std::size_t around);

// EXPECT_EQ for outputs of any size: past a few KiB only the first
// difference is shown, since gtest's line diff of megabytes takes minutes.
void ExpectSameBytes(const std::string& actual, const std::string& expected);

// A test with a fresh temporary directory of its own, removed afterwards
// with whatever permissions the test left on it.
class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh, empty directory inside this test's temporary directory, that
    // an unprivileged user may enter.
    std::string NewCaseDirectory();

    // Ends a death test's child with `status`, as _exit does, which skips
    // TearDown: a child that made the temporary directory itself (the
    // threadsafe style runs the test again, SetUp included) removes it
    // first; a child forked after SetUp leaves its parent's to the parent.
    [[noreturn]] void ExitDeathTestChild(int status);

    std::string root_;

private:
    int case_count_ = 0;
    pid_t made_by_ = 0;  // the process that made root_
};
