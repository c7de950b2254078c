// A program's options table as its --help text and as its manual page, so
// that the two are written from one list and cannot disagree. Each program
// describes its options and its prose once; this unit lays them out, as
// columns wrapped for a terminal and as man(7) source for groff.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One option, as --help and the manual show it.
struct ManualOption {
    std::string name;    // with the dashes: "--port"
    std::string value;   // the name of its value ("N", "on|off"); "" when it takes none
    std::string help;    // one paragraph, without line ends
};

// A part of the manual page: a heading, prose, then options. Prose is
// paragraphs separated by blank lines; a paragraph whose lines all start
// with four spaces is an example, shown as it is; one whose lines start with
// "- " is a list, an item a line.
struct ManualSection {
    std::string title;                  // "OPTIONS", "EXIT STATUS"
    bool sub = false;                   // a subsection of the section before
    std::string text;
    std::vector<ManualOption> options;  // after the text
};

struct ManualPage {
    std::string name;       // "vorn"
    std::string version;    // "1.1.0"
    std::string summary;    // what NAME says after the dash
    std::string synopsis;   // what follows the name in SYNOPSIS: "[options] SCORE OUT.wav"
    std::vector<ManualSection> sections;
};

// Columns of --help in which a line is at most this wide, and the option's
// help starts.
constexpr size_t MANUAL_WIDTH = 79;
constexpr size_t MANUAL_HELP_COLUMN = 29;

// The options as --help lists them: "  --name VALUE" and the help beside it
// from MANUAL_HELP_COLUMN, wrapped within MANUAL_WIDTH.
std::string manual_usage_options(const std::vector<ManualOption> &options);
// A paragraph wrapped within MANUAL_WIDTH, each line after indent spaces.
std::string manual_wrap(std::string_view text, size_t indent = 0);
// The page as man(7) source.
std::string manual_page(const ManualPage &page);
// Text as roff shows it literally: backslashes, dashes, and a '.' or '\''
// that would start a request.
std::string manual_roff_text(std::string_view text);
