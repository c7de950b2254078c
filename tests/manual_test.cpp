// The layout of --help and of the manual pages: the option columns and their
// wrapping, roff's special characters, and the parts of a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manual/manual.h"

namespace {

// Compares the text built by the manual functions with literal strings, byte for byte, so a change
// to spacing, escaping or the order of requests has to be repeated here. The first test covers the
// option columns and the word wrapping, the second the escaping of single texts, and the third a
// whole page, where that escaping shows up again in names, headings and examples. The tests share
// no state and can run in any order.
TEST(ManualUsage, OptionsInTwoColumnsWrappedForATerminal) {
    struct Case { ManualOption option; const char *lines; };
    // Help starts after 29 characters: "--port N" takes ten with its indent, so 19 spaces follow.
    // The "--record" line breaks at 72 columns because " existing" would bring it to 81.
    const Case cases[] = {
        {{"--port", "N", "OSC port, 1024 to 65535 (7771)"},
         "  --port N                   OSC port, 1024 to 65535 (7771)\n"},
        {{"--preload", "", "load every sample before starting"},
         "  --preload                  load every sample before starting\n"},
        // A name too wide for its column keeps two spaces before the help.
        {{"--shape-compensation", "on|off", "gain compensation of wave shaping (off)"},
         "  --shape-compensation on|off  gain compensation of wave shaping (off)\n"},
        {{"--a-very-long-option-name", "VALUE", "help"}, "  --a-very-long-option-name VALUE  help\n"},
        // Help past the edge goes on under the help column, a word at a time.
        {{"--record", "FILE",
          "record every /play into FILE (never over an existing file), a score vorn-render bounces"},
         "  --record FILE              record every /play into FILE (never over an\n"
         "                             existing file), a score vorn-render bounces\n"},
        {{"--long", "", "a-word-longer-than-the-whole-help-column-which-stands-on-a-line-alone then more"},
         "  --long                     a-word-longer-than-the-whole-help-column-which-stands-on-a-line-alone\n"
         "                             then more\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option.name);
        EXPECT_EQ(manual_usage_options({c.option}), c.lines);
    }
    EXPECT_EQ(manual_wrap("one two three", 4), "    one two three\n");
    // Two words and their space make 61 columns and stay together; the third would make 92, so a
    // newline replaces the space before it.
    const std::string wrapped = manual_wrap(std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c'));
    EXPECT_EQ(wrapped, std::string(30, 'a') + " " + std::string(30, 'b') + "\n" + std::string(30, 'c') + "\n");
}

TEST(ManualPage, RoffTextIsShownLiterally) {
    struct Case { const char *text, *roff; };
    // In roff a dot or quote is a control character only at the start of a line, so "\&" goes
    // there, after inner newlines too, but not in mid-sentence.
    const Case cases[] = {
        {"plain", "plain"},
        {"--port -40", "\\-\\-port \\-40"},
        {"a \\ backslash", "a \\e backslash"},
        {".starts a request", "\\&.starts a request"},
        {"'starts one too", "\\&'starts one too"},
        {"line\n.two\n'three", "line\n\\&.two\n\\&'three"},
        {"in the middle. it's fine", "in the middle. it's fine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manual_roff_text(c.text), c.roff);
    }
}

TEST(ManualPage, SectionsProseExamplesListsAndOptions) {
    ManualPage page;
    page.name = "vorn-render";
    page.version = "1.2.3";
    page.summary = "render a score";
    page.synopsis = "[options] SCORE";
    // The flag picks ".SS" with the title as written over ".SH" in capitals. In a body, a blank
    // line starts a paragraph, a four-space indent an unfilled example, and "- " a bullet.
    page.sections = {
        {"Description", false, "First paragraph\nover two lines.\n\nSecond one.", {}},
        {"Examples", false, "    vorn --headless\n    vorn --port 9000", {}},
        {"Exit status", false, "- 0: fine\n- 2: a bad option", {}},
        {"Options", false, "", {{"--port", "N", "the port"}, {"--quiet", "", "say nothing"}}},
        {"Settings", true, "In the file too.", {}},
    };
    // NAME and SYNOPSIS come from the page's own fields, ahead of its sections. "--quiet" has no
    // argument, so no italic part follows it.
    EXPECT_EQ(manual_page(page),
              ".TH VORN\\-RENDER 1 \"\" \"vorn\\-render 1.2.3\" \"User Commands\"\n"
              ".nh\n.ad l\n"
              ".SH NAME\nvorn\\-render \\- render a score\n"
              ".SH SYNOPSIS\n.B vorn\\-render\n[options] SCORE\n"
              ".SH DESCRIPTION\n.PP\nFirst paragraph over two lines.\n.PP\nSecond one.\n"
              ".SH EXAMPLES\n.PP\n.RS 4\n.nf\nvorn \\-\\-headless\nvorn \\-\\-port 9000\n.fi\n.RE\n"
              ".SH EXIT STATUS\n.IP \\(bu 2\n0: fine\n.IP \\(bu 2\n2: a bad option\n"
              ".SH OPTIONS\n.TP\n\\fB\\-\\-port\\fR \\fIN\\fR\nthe port\n.TP\n\\fB\\-\\-quiet\\fR\nsay nothing\n"
              ".SS Settings\n.PP\nIn the file too.\n");
}

}  // namespace
