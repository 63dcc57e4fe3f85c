// The examples of README.md and the manual page (its template,
// man/pluck.1.in, which CMake configures into the page), run against the
// built program: every command must write exactly what the text shows, so that
// an example cannot drift from the tool.
//
// What is an example (and so how an example must be written):
//
// - README.md, a shell session: a fenced block opened with ```console. A
//   line that starts with "$ " is a command; the lines after it, up to the
//   next command or the closing fence, are its standard output, each ended
//   by a line feed (no lines: it writes nothing).
// - README.md, prose outside the fenced blocks: "`COMMAND` prints `OUTPUT`",
//   two code spans with the word "prints" between them (a line break may
//   stand for any space): COMMAND writes OUTPUT and a line feed.
// - man/pluck.1.in: every block between .nf and .fi is a shell session as
//   above, its lines taken as roff shows them (\\ and \e a backslash, \- a
//   minus, \& nothing, font changes dropped).
//
// Each session runs in a fresh directory holding a copy of examples/, its
// commands in order in one bash, so that a `cd` or a file that one command
// makes holds for the next; each prose example runs alone the same way.
// `pluck` there is this build's program, first on PATH, so that it names
// itself "pluck" as an installed one does. Standard error must stay empty;
// the exit status is not shown in the text and not compared.
//
// Every command in those forms is run, and a command must start with one
// of the words pluck, printf, cat or cd. What cannot run here (make
// install, `pluck MemTotal '/proc/*'` as root, the .exe under Wine) is
// written in the other forms, a ```sh block without prompts or prose
// without "prints", which show no output to compare. So that no example
// slips out of the forms unseen, the test fails on a "$ " line in any
// other fenced block, on "`...` prints" without a code span after it, on
// a command that starts otherwise, and on a source with no example at all.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "test_support.h"

namespace {

struct Command {
    std::string text;             // as the shell gets it
    std::string expected_output;  // every byte of standard output
    std::string where;            // "README.md:42", for messages
};

// Commands run in order in one shell; a prose example is a session of one.
using Session = std::vector<Command>;

struct Examples {
    std::vector<Session> sessions;  // the shell sessions, in text order
    std::vector<Command> prose;     // the prose examples, in text order
    // Text that looks like an example but is not in one of the forms.
    std::vector<std::string> problems;
};

const std::vector<std::string> COMMAND_FIRST_WORDS = {"pluck", "printf", "cat", "cd"};

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Where(const std::string& name, std::size_t line_index)
{
    return name + ":" + std::to_string(line_index + 1);
}

void CheckFirstWord(const Command& command, Examples& examples)
{
    const std::string first_word = command.text.substr(0, command.text.find(' '));
    if (std::find(COMMAND_FIRST_WORDS.begin(), COMMAND_FIRST_WORDS.end(), first_word) == COMMAND_FIRST_WORDS.end())
        examples.problems.push_back(command.where + ": the example command `" + command.text +
                                    "` starts with none of pluck, printf, cat, cd: it cannot be run here");
}

// Adds one session line: a command ("$ ...") or a line of the last
// command's output.
void AddSessionLine(const std::string& line, const std::string& where, Session& session, Examples& examples)
{
    if (StartsWith(line, "$ ")) {
        session.push_back(Command{line.substr(2), "", where});
        CheckFirstWord(session.back(), examples);
    } else if (session.empty()) {
        examples.problems.push_back(where + ": a session's first line is not a command (\"$ ...\")");
    } else {
        session.back().expected_output += line + "\n";
    }
}

void EndSession(Session& session, Examples& examples)
{
    if (!session.empty())
        examples.sessions.push_back(session);
    session.clear();
}

// The prose examples of `prose`, the text outside fenced blocks with each
// line's indentation dropped and the lines joined by spaces;
// `line_starts[i]` is where line `prose_lines[i]` starts in it. Code spans
// pair their backticks from the left, as Markdown's single ones do.
void AddProseExamples(const std::string& prose, const std::vector<std::size_t>& line_starts,
                      const std::vector<std::size_t>& prose_lines, const std::string& name, Examples& examples)
{
    auto where = [&](std::size_t offset) {
        const auto line = std::upper_bound(line_starts.begin(), line_starts.end(), offset) - line_starts.begin() - 1;
        return Where(name, prose_lines[static_cast<std::size_t>(line)]);
    };
    auto after_spaces = [&](std::size_t offset) {
        return std::min(prose.find_first_not_of(" \t", offset), prose.size());
    };
    const std::string verb = "prints";
    for (std::size_t open = prose.find('`'); open != std::string::npos; open = prose.find('`', open)) {
        const std::size_t close = prose.find('`', open + 1);
        if (close == std::string::npos)
            break;
        const std::string command = prose.substr(open + 1, close - open - 1);
        const std::string command_where = where(open);
        open = close + 1;
        const std::size_t verb_at = after_spaces(open);
        const std::size_t verb_end = verb_at + verb.size();
        if (verb_at == open || prose.compare(verb_at, verb.size(), verb) != 0 ||
            (verb_end < prose.size() && (std::isalnum(static_cast<unsigned char>(prose[verb_end])) != 0)))
            continue;
        const std::size_t output_open = after_spaces(verb_end);
        const bool output_opens = verb_end < output_open && output_open < prose.size() && prose[output_open] == '`';
        const std::size_t output_close = output_opens ? prose.find('`', output_open + 1) : std::string::npos;
        if (output_close == std::string::npos) {
            examples.problems.push_back(command_where + ": `" + command +
                                        "` prints, but not `OUTPUT`: write \"`COMMAND` prints `OUTPUT`\"");
            continue;
        }
        examples.prose.push_back(
            Command{command, prose.substr(output_open + 1, output_close - output_open - 1) + "\n", command_where});
        CheckFirstWord(examples.prose.back(), examples);
        open = output_close + 1;
    }
}

// Whether `line` is a fence, ``` after spaces and then one word or none:
// `indent` is its count of spaces, `info` the word.
bool IsFence(const std::string& line, std::size_t& indent, std::string& info)
{
    indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line.compare(indent, 3, "```") != 0)
        return false;
    const std::size_t from = line.find_first_not_of(" \t", indent + 3);
    const std::size_t to = line.find_last_not_of(" \t");
    info = from == std::string::npos ? "" : line.substr(from, to + 1 - from);
    return info.find_first_of(" \t`") == std::string::npos;
}

Examples ExamplesOfMarkdown(const std::string& text, const std::string& name)
{
    Examples examples;
    std::string prose;
    std::vector<std::size_t> line_starts, prose_lines;
    bool in_fence = false, in_session = false;
    std::size_t fence_indent = 0, fence_line = 0;
    Session session;
    const std::vector<std::string> lines = LinesOf(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::size_t indent = 0;
        std::string info;
        const bool is_fence = IsFence(line, indent, info);
        if (!in_fence) {
            if (is_fence) {
                in_fence = true;
                fence_indent = indent;
                fence_line = i;
                in_session = info == "console";
                continue;
            }
            line_starts.push_back(prose.size());
            prose_lines.push_back(i);
            prose += line.substr(std::min(line.find_first_not_of(' '), line.size())) + " ";
            continue;
        }
        if (is_fence && info.empty()) {
            in_fence = false;
            EndSession(session, examples);
            continue;
        }
        // Inside a list item the block is indented with it.
        const std::string content = line.substr(std::min({fence_indent, line.find_first_not_of(' '), line.size()}));
        if (in_session)
            AddSessionLine(content, Where(name, i), session, examples);
        else if (StartsWith(content, "$ "))
            examples.problems.push_back(Where(name, i) +
                                        ": a command (\"$ ...\") outside a ```console block is not run");
    }
    if (in_fence)
        examples.problems.push_back(Where(name, fence_line) + ": the fenced block is never closed");
    AddProseExamples(prose, line_starts, prose_lines, name, examples);
    return examples;
}

// `line` as roff writes it inside .nf, or false with `problem` set.
bool UnescapeRoff(const std::string& line, std::string& shown, std::string& problem)
{
    shown.clear();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            shown += line[i];
            continue;
        }
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        ++i;
        if (next == '\\' || next == 'e') {
            shown += '\\';
        } else if (next == '-') {
            shown += '-';
        } else if (next == '&') {
            // zero width: nothing is shown
        } else if (next == 'f' && i + 1 < line.size() && std::string("BIRP").find(line[i + 1]) != std::string::npos) {
            ++i;
        } else {
            problem = std::string("the roff escape \\") + next + " is not one the test reads";
            return false;
        }
    }
    return true;
}

Examples ExamplesOfRoff(const std::string& text, const std::string& name)
{
    Examples examples;
    Session session;
    bool in_block = false;
    std::size_t block_line = 0;
    const std::vector<std::string> lines = LinesOf(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!in_block) {
            if (line == ".nf") {
                in_block = true;
                block_line = i;
            }
            continue;
        }
        if (line == ".fi") {
            in_block = false;
            EndSession(session, examples);
            continue;
        }
        if (StartsWith(line, ".\\\""))
            continue;
        if (StartsWith(line, ".") || StartsWith(line, "'")) {
            examples.problems.push_back(Where(name, i) + ": a roff request inside .nf ... .fi");
            continue;
        }
        std::string shown, problem;
        if (!UnescapeRoff(line, shown, problem)) {
            examples.problems.push_back(Where(name, i) + ": " + problem);
            continue;
        }
        AddSessionLine(shown, Where(name, i), session, examples);
    }
    if (in_block)
        examples.problems.push_back(Where(name, block_line) + ": .nf is never ended by .fi");
    return examples;
}

std::string ReadWhole(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class DocumentedExamplesTest : public TemporaryDirectoryTest {
protected:
    void SetUp() override
    {
        TemporaryDirectoryTest::SetUp();
        // `pluck` on PATH is this build's program, by that name.
        bin_ = NewCaseDirectory();
        std::filesystem::create_symlink(PLUCK_PROGRAM, bin_ + "/pluck");
    }

    static std::string Source(const std::string& relative)
    {
        return ReadWhole(std::filesystem::path(PLUCK_SOURCE_DIR) / relative);
    }

    // Runs every example, each session in a fresh directory with a copy
    // of examples/, and compares every command's output.
    void ExpectEveryExampleTrue(const Examples& examples)
    {
        for (const std::string& problem : examples.problems)
            ADD_FAILURE() << problem;
        for (const Session& session : examples.sessions)
            ExpectSessionTrue(session);
        for (const Command& command : examples.prose)
            ExpectSessionTrue(Session{command});
    }

    void ExpectSessionTrue(const Session& session)
    {
        const std::string directory = NewCaseDirectory();
        std::filesystem::copy(std::filesystem::path(PLUCK_SOURCE_DIR) / "examples", directory + "/examples",
                              std::filesystem::copy_options::recursive);
        // What each command wrote is kept outside the directory it runs in.
        const std::string outputs = NewCaseDirectory();
        std::string script;
        for (std::size_t i = 0; i < session.size(); ++i) {
            const std::string command_file = outputs + "/command" + std::to_string(i);
            std::ofstream(command_file) << session[i].text << "\n";
            script += "eval \"$(cat " + ShellQuoted(command_file) + ")\" >" +
                      ShellQuoted(outputs + "/out" + std::to_string(i)) + " 2>" +
                      ShellQuoted(outputs + "/err" + std::to_string(i)) + "\n";
        }
        ProgramRun run;
        run.executable = "bash";
        run.arguments = {"bash", "-c", script};
        run.working_directory = directory;
        const char* path = std::getenv("PATH");
        run.extra_environment = {{"PATH", bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
        const ProgramResult result = RunProgram(run);
        ASSERT_TRUE(result.started && !result.timed_out)
            << session.front().where << ": the session " << DescribeEnd(result, run);
        for (std::size_t i = 0; i < session.size(); ++i) {
            const Command& command = session[i];
            const std::string written = ReadWhole(outputs + "/out" + std::to_string(i));
            const std::string written_on_error = ReadWhole(outputs + "/err" + std::to_string(i));
            EXPECT_EQ(written, command.expected_output)
                << command.where << ": `" << command.text << "` writes otherwise than the text shows";
            EXPECT_EQ(written_on_error, "") << command.where << ": `" << command.text << "` wrote on standard error";
        }
    }

    std::string bin_;
};

TEST_F(DocumentedExamplesTest, ReadmeExamplesWriteWhatTheyShow)
{
    const Examples examples = ExamplesOfMarkdown(Source("README.md"), "README.md");
    EXPECT_FALSE(examples.sessions.empty()) << "no ```console session found in README.md";
    EXPECT_FALSE(examples.prose.empty()) << "no \"`COMMAND` prints `OUTPUT`\" found in README.md";
    ExpectEveryExampleTrue(examples);
}

TEST_F(DocumentedExamplesTest, ManualPageExamplesWriteWhatTheyShow)
{
    const Examples examples = ExamplesOfRoff(Source(PLUCK_MANUAL_TEMPLATE), PLUCK_MANUAL_TEMPLATE);
    EXPECT_FALSE(examples.sessions.empty()) << "no .nf session found in " PLUCK_MANUAL_TEMPLATE;
    ExpectEveryExampleTrue(examples);
}

// The forms are read as Markdown and roff show them: a code span broken
// over two lines, a session indented in a list item, a command that writes
// nothing, an empty output line, and roff's escapes.
TEST(ExampleFormsTest, ExamplesAreTakenAsTheTextShowsThem)
{
    const Examples markdown = ExamplesOfMarkdown("Intro: `printf 'a\\n' | pluck a\n"
                                                 "  /dev/stdin` prints\n"
                                                 "`x`, and `pluck k= f` is not run.\n"
                                                 "- An item:\n"
                                                 "  ```console\n"
                                                 "  $ cd examples && pluck k= a.txt\n"
                                                 "  $ cat examples/a.txt\n"
                                                 "  status=ready\n"
                                                 "\n"
                                                 "  ```\n"
                                                 "```sh\n"
                                                 "make install\n"
                                                 "```\n",
                                                 "R.md");
    EXPECT_TRUE(markdown.problems.empty()) << ::testing::PrintToString(markdown.problems);
    ASSERT_EQ(markdown.prose.size(), 1u);
    EXPECT_EQ(markdown.prose[0].text, "printf 'a\\n' | pluck a /dev/stdin");
    EXPECT_EQ(markdown.prose[0].expected_output, "x\n");
    EXPECT_EQ(markdown.prose[0].where, "R.md:1");
    ASSERT_EQ(markdown.sessions.size(), 1u);
    ASSERT_EQ(markdown.sessions[0].size(), 2u);
    EXPECT_EQ(markdown.sessions[0][0].text, "cd examples && pluck k= a.txt");
    EXPECT_EQ(markdown.sessions[0][0].expected_output, "");
    EXPECT_EQ(markdown.sessions[0][1].text, "cat examples/a.txt");
    EXPECT_EQ(markdown.sessions[0][1].expected_output, "status=ready\n\n");
    EXPECT_EQ(markdown.sessions[0][1].where, "R.md:7");

    const Examples roff = ExamplesOfRoff(".SH EXAMPLES\n"
                                         ".nf\n"
                                         "$ printf 'a\\\\n' \\- \\e\\&x > f\n"
                                         "\\fBready\\fR\n"
                                         ".fi\n",
                                         "p.1");
    EXPECT_TRUE(roff.problems.empty()) << ::testing::PrintToString(roff.problems);
    ASSERT_EQ(roff.sessions.size(), 1u);
    ASSERT_EQ(roff.sessions[0].size(), 1u);
    EXPECT_EQ(roff.sessions[0][0].text, "printf 'a\\n' - \\x > f");
    EXPECT_EQ(roff.sessions[0][0].expected_output, "ready\n");
}

// Text that looks like an example but is not in a form the test runs
// fails it, rather than going unchecked.
TEST(ExampleFormsTest, TextOutsideTheFormsIsReportedNotSkipped)
{
    struct Case {
        bool roff;
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {false, "```sh\n$ pluck a b\n```\n", "outside a ```console block"},
        {false, "```\n$ pluck a b\n```\n", "outside a ```console block"},
        {false, "Here `pluck a b` prints the usage.\n", "prints, but not `OUTPUT`"},
        {false, "```console\n$ make install\n```\n", "starts with none of"},
        {false, "`make dist` prints `x`\n", "starts with none of"},
        {false, "```console\nready\n$ pluck a b\n```\n", "first line is not a command"},
        {false, "```console\n$ pluck a b\n", "never closed"},
        {true, ".nf\nready\n.fi\n", "first line is not a command"},
        {true, ".nf\n$ pluck a b\n.B x\n.fi\n", "a roff request"},
        {true, ".nf\n$ pluck \\(aq a\n.fi\n", "roff escape"},
        {true, ".nf\n$ pluck a b\n", "never ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Examples examples = c.roff ? ExamplesOfRoff(c.text, "t") : ExamplesOfMarkdown(c.text, "t");
        ASSERT_EQ(examples.problems.size(), 1u) << ::testing::PrintToString(examples.problems);
        EXPECT_NE(examples.problems[0].find(c.problem), std::string::npos) << examples.problems[0];
    }
}

}  // namespace
