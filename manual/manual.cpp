// --help columns and man(7) source from a program's options and prose.
#include "manual/manual.h"

#include <cctype>

namespace {

// The views point into text, so the caller's string must outlive them. Runs of blanks and line
// breaks count as one separator.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace((unsigned char)text[i])) i++;
        const size_t start = i;
        while (i < text.size() && !isspace((unsigned char)text[i])) i++;
        // Blanks at the end of text leave i equal to start, which would otherwise add an empty
        // word.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Fills lines within MANUAL_WIDTH: the first goes on from column first (what
// out already holds of its line), the others start after indent spaces. A
// word longer than a line stands alone on one.
void fill(std::string &out, std::string_view text, size_t first, size_t indent) {
    size_t column = first;
    bool line_empty = true;
    for (std::string_view w : words(text)) {
        // The 1 is the blank before the word: from column MANUAL_WIDTH - 6 a word of 5 bytes just
        // fits and one of 6 wraps. The line_empty test keeps a word that is too long from leaving
        // an empty line before it.
        if (!line_empty && column + 1 + w.size() > MANUAL_WIDTH) {
            out += "\n";
            out.append(indent, ' ');
            column = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            column++;
        }
        out += w;
        column += w.size();
        line_empty = false;
    }
    out += "\n";
}

// Splits at empty lines. Further newlines are trimmed off or give an empty piece that is dropped,
// so no paragraph is empty or holds an empty line.
std::vector<std::string_view> paragraphs(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view p = text.substr(start, end - start);
        while (!p.empty() && p.front() == '\n') p.remove_prefix(1);
        while (!p.empty() && p.back() == '\n') p.remove_suffix(1);
        if (!p.empty()) out.push_back(p);
        // May pass the end of text after the last paragraph; the loop condition then stops before
        // substr sees it.
        start = end + 2;
    }
    return out;
}

// Unlike paragraphs, keeps empty lines: text without a newline gives one line, and "a\n" gives "a"
// and "".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

bool every_line_starts(std::string_view paragraph, std::string_view prefix) {
    for (std::string_view line : lines(paragraph))
        if (line.substr(0, prefix.size()) != prefix) return false;
    return true;
}

// A paragraph as one line of roff text: groff fills it itself.
std::string joined(std::string_view paragraph) {
    std::string out;
    for (std::string_view w : words(paragraph)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return manual_roff_text(out);
}

std::string upper(std::string text) {
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

// The form of each whole paragraph picks its markup: indented by four blanks it is set line by
// line, with "- " on every line it is a bulleted list, otherwise it is filled. A single line
// without the prefix makes the whole paragraph filled prose.
void roff_prose(std::string &out, std::string_view text) {
    for (std::string_view p : paragraphs(text)) {
        if (every_line_starts(p, "    ")) {
            out += ".PP\n.RS 4\n.nf\n";
            // substr(4) stays in range because every line was found to start with four blanks;
            // deeper indentation is kept.
            for (std::string_view line : lines(p)) out += manual_roff_text(line.substr(4)) + "\n";
            out += ".fi\n.RE\n";
        } else if (every_line_starts(p, "- ")) {
            for (std::string_view line : lines(p)) out += ".IP \\(bu 2\n" + joined(line.substr(2)) + "\n";
        } else {
            out += ".PP\n" + joined(p) + "\n";
        }
    }
}

}  // namespace

std::string manual_wrap(std::string_view text, size_t indent) {
    std::string out(indent, ' ');
    fill(out, text, indent, indent);
    return out;
}

std::string manual_usage_options(const std::vector<ManualOption> &options) {
    std::string out;
    for (const ManualOption &o : options) {
        std::string left = "  " + o.name;
        if (!o.value.empty()) left += " " + o.value;
        // Too long for its column: two spaces, and the help goes on beside it.
        if (left.size() + 1 < MANUAL_HELP_COLUMN)
            left.append(MANUAL_HELP_COLUMN - left.size(), ' ');
        else
            left += "  ";
        out += left;
        // The text starts at left.size(), which is past MANUAL_HELP_COLUMN for a long option,
        // while later lines return to that column.
        fill(out, o.help, left.size(), MANUAL_HELP_COLUMN);
    }
    return out;
}

std::string manual_roff_text(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // A dot or quote that opens a line would be read as a roff request; the zero-width \&
        // before it makes ".nh" print as text.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        line_start = c == '\n';
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::string manual_page(const ManualPage &page) {
    std::string out;
    out += ".TH " + manual_roff_text(upper(page.name)) + " 1 \"\" \"" + manual_roff_text(page.name) + " " +
           manual_roff_text(page.version) + "\" \"User Commands\"\n";
    // No hyphenation and a ragged right edge: the names of keys and options
    // stay whole.
    out += ".nh\n.ad l\n";
    out += ".SH NAME\n" + manual_roff_text(page.name) + " \\- " + manual_roff_text(page.summary) + "\n";
    out += ".SH SYNOPSIS\n.B " + manual_roff_text(page.name) + "\n" + manual_roff_text(page.synopsis) + "\n";
    for (const ManualSection &s : page.sections) {
        // Upper-casing comes before escaping, since the other order would turn the escape \e into
        // \E.
        out += (s.sub ? ".SS " : ".SH ") + manual_roff_text(s.sub ? s.title : upper(s.title)) + "\n";
        roff_prose(out, s.text);
        for (const ManualOption &o : s.options) {
            // .TP takes the next line as the tag, so name and value share one line and the help
            // follows on its own.
            out += ".TP\n\\fB" + manual_roff_text(o.name) + "\\fR";
            if (!o.value.empty()) out += " \\fI" + manual_roff_text(o.value) + "\\fR";
            out += "\n" + manual_roff_text(o.help) + "\n";
        }
    }
    return out;
}
