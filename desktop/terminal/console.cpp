/*
 * Handles the terminal side of the interactive prompts: signals, echo, line input and drawn
 * output. Console writes a question, takes a line from its LineReader and turns the result into an
 * optional, where no value means Ctrl-C or end of input; the two are told apart by interrupted_
 * and eof_. The signal handlers and the descriptor reader share the globals below: one flag for
 * Ctrl-C, and the saved terminal settings while echo is off. Prompts notice Ctrl-C only after
 * install_signal_handlers has run, and turning echo off must be followed by turning it on again.
 */
#include "terminal/console.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <ostream>

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

namespace marvolane::terminal {

namespace {

// The handler does no more than set this flag, as little else is allowed inside a signal handler;
// take_interrupt_flag reads and clears it later.
volatile std::sig_atomic_t g_interrupted = 0;
// Terminal state saved while echo is off, restored on every way out (signals included).
volatile std::sig_atomic_t g_echo_off = 0;
// Meaningful only while g_echo_off is 1; set_echo fills both saved values before it raises that
// flag.
struct termios g_saved_termios {};
int g_saved_fd = 0;

void on_interrupt(int) { g_interrupted = 1; }

// Puts echo back, then raises the same signal again with its default action, so the process still
// ends by that signal and its parent sees the true cause.
void on_fatal(int sig) {
    if (g_echo_off) ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string trim_copy(std::string_view s) { return text::trim(s); }

// Counts pieces, not bytes: four times "─" is four columns but twelve bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Pads by columns rather than bytes, so "é" (two bytes, one column) gets two blanks at width 3.
// Text that is already wider comes back uncut.
std::string pad_right(std::string_view text, std::size_t width) {
    std::size_t w = display_width(text);
    return std::string(text) + std::string(width > w ? width - w : 0, ' ');
}

// The two sets below are filled by position, so a new field needs a value at the same place in
// both. Each piece must be one column wide, since the width sums in panel and render_table count
// on it. The last four are the corners of panels; tables use the others.
struct Box {
    const char *h, *v, *tl, *tm, *tr, *ml, *mm, *mr, *bl, *bm, *br, *rtl, *rtr, *rbl, *rbr;
};
constexpr Box kUnicodeBox{"─", "│", "┌", "┬", "┐", "├", "┼", "┤", "└", "┴", "┘", "╭", "╮", "╰", "╯"};
constexpr Box kAsciiBox{"-", "|", "+", "+", "+", "+", "+", "+", "+", "+", "+", "+", "+", "+", "+"};

// Returns at least one line: empty text gives one empty line, and a trailing newline adds an empty
// last one.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find('\n', start);
        if (pos == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return lines;
}

}  // namespace

// Ctrl-C only sets a flag and the program goes on, while the other three signals end it once the
// terminal has been restored.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns so the prompt can give up
    ::sigaction(SIGINT, &sa, nullptr);
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_fatal);
}

// Several Ctrl-C presses before a call count as one, and the call uses them up.
bool take_interrupt_flag() {
    bool was = g_interrupted != 0;
    g_interrupted = 0;
    return was;
}

// The flag drops only after the settings are back, so a fatal signal between the two steps still
// restores them; doing it twice does no harm.
void restore_terminal() {
    if (g_echo_off) {
        ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_termios);
        g_echo_off = 0;
    }
}

// Counts the bytes that do not continue a UTF-8 sequence: "é" is C3 A9, and only C3 counts. Colour
// codes would be counted as well, so callers measure and pad plain text first and paint it
// afterwards.
std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// ---- readers --------------------------------------------------------------------------------

FdLineReader::FdLineReader(int fd) : fd_(fd) {}

void FdLineReader::set_echo(bool on) {
    if (!on) {
        // A second call to turn echo off must stop here, or the settings saved below would be the
        // ones without echo. Input that is not a terminal has no echo to change.
        if (echo_off_ || ::isatty(fd_) != 1) return;
        struct termios t {};
        if (::tcgetattr(fd_, &t) != 0) return;
        g_saved_termios = t;
        g_saved_fd = fd_;
        // Raised before the settings change, so a fatal signal right after the change still finds
        // something to restore; taken back below if the change fails.
        g_echo_off = 1;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSANOW, not TCSAFLUSH: an answer typed ahead must not be thrown away.
        if (::tcsetattr(fd_, TCSANOW, &t) == 0) echo_off_ = true;
        else g_echo_off = 0;
        return;
    }
    // Without a matching switch-off there is nothing to restore, and the newline below would be a
    // stray one.
    if (!echo_off_) return;
    restore_terminal();
    echo_off_ = false;
    // The owner's Enter was not echoed; end the prompt's line here.
    (void)!::write(1, "\n", 1);
}

// Reads one byte at a time so that nothing after the newline is consumed; the rest stays for the
// next reader of the descriptor, such as a child process that shares it.
LineReader::Result FdLineReader::read_line() {
    if (pending_eof_) return {Status::end_of_input, {}};
    take_interrupt_flag();  // a Ctrl-C typed during earlier work is not meant for this prompt
    std::string line;
    while (true) {
        char c = 0;
        ssize_t n = ::read(fd_, &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            line.push_back(c);
            continue;
        }
        // Text without a final newline still counts as a line: "abc" and then end of file returns
        // "abc", and the next call reports the end without reading again.
        if (n == 0) {
            if (line.empty()) return {Status::end_of_input, {}};
            pending_eof_ = true;
            break;
        }
        // A signal cut the read short. If it was not Ctrl-C, the loop goes on and keeps what was
        // typed so far.
        if (errno == EINTR) {
            if (take_interrupt_flag()) {
                secure_clear(line);
                return {Status::interrupted, {}};
            }
            continue;
        }
        // Any other read error ends the input. The partial line is wiped because it may be part of
        // a password.
        secure_clear(line);
        return {Status::end_of_input, {}};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return {Status::line, std::move(line)};
}

// Writing through a volatile pointer keeps the compiler from dropping the zeros as useless. The
// loop has to come before clear(), after which size() is 0.
void FdLineReader::secure_clear(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// getline fails only when it could extract nothing, so a blank line is still a line and an
// unterminated last line is not lost.
LineReader::Result StreamLineReader::read_line() {
    std::string line;
    if (!std::getline(in_, line)) {
        if (line.empty()) return {Status::end_of_input, {}};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return {Status::line, std::move(line)};
}

// ---- console --------------------------------------------------------------------------------

Console::Console(LineReader& in, std::ostream& out, bool colour, bool unicode)
    : in_(in), out_(out), colour_(colour), unicode_(unicode) {}

// A non-empty NO_COLOR wins even on a terminal; an empty one counts as not set.
bool Console::colour_wanted(int fd) {
    const char* no = std::getenv("NO_COLOR");
    if (no && *no) return false;
    return ::isatty(fd) == 1;
}

// The first variable that is not empty decides alone, in the usual order of precedence for
// locales: LC_ALL=C with LANG=en_US.UTF-8 gives false.
bool Console::unicode_wanted() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        std::string s(v);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
    return false;
}

// Bold with cyan becomes the codes 1;36, and a reset follows the text. With colour off, a plain
// style or empty text, the text comes back without any escape codes.
std::string Console::paint(std::string_view text, Style style) const {
    if (!colour_ || (style.colour == Colour::none && !style.bold) || text.empty()) return std::string(text);
    std::string codes;
    if (style.bold) codes = "1";
    int c = 0;
    switch (style.colour) {
        case Colour::red: c = 31; break;
        case Colour::green: c = 32; break;
        case Colour::yellow: c = 33; break;
        case Colour::blue: c = 34; break;
        case Colour::cyan: c = 36; break;
        case Colour::none: break;
    }
    if (c) codes += (codes.empty() ? "" : ";") + std::to_string(c);
    return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

void Console::print(std::string_view text, Style style) {
    out_ << paint(text, style) << '\n';
    out_.flush();
}

// The flush matters because the text may end without a newline and a blocking read may follow.
void Console::write(std::string_view text, Style style) {
    out_ << paint(text, style);
    out_.flush();
}

void Console::panel(std::string_view title, std::string_view body, Style border) {
    const Box& b = unicode_ ? kUnicodeBox : kAsciiBox;
    auto lines = split_lines(body);
    std::size_t inner = 0;
    for (const auto& l : lines) inner = std::max(inner, display_width(l));
    std::string head = title.empty() ? std::string() : " " + std::string(title) + " ";
    // inner is the number of columns between the two corners: the longest line plus a blank on
    // each side, or the title plus at least two border pieces on each side. Title "Hi" over body
    // "abc" gives max(3 + 2, 4 + 4) = 8.
    inner = std::max(inner + 2, display_width(head) + 4);
    // An odd column goes to the right: with inner 9 and a head of 4 columns, left is 2 and right
    // is 3.
    std::size_t left = (inner - display_width(head)) / 2;
    std::size_t right = inner - display_width(head) - left;
    std::string out = paint(std::string(b.rtl) + repeat(b.h, left), border) + head +
                      paint(repeat(b.h, right) + b.rtr, border) + "\n";
    for (const auto& l : lines)
        out += paint(b.v, border) + " " + pad_right(l, inner - 2) + " " + paint(b.v, border) + "\n";
    out += paint(std::string(b.rbl) + repeat(b.h, inner) + b.rbr, border) + "\n";
    out_ << out;
    out_.flush();
}

std::string Console::render_table(const Table& t) const {
    const Box& b = unicode_ ? kUnicodeBox : kAsciiBox;
    // The headings fix the number of columns: extra cells in a row are ignored and missing ones
    // are drawn blank.
    std::vector<std::size_t> widths(t.columns.size(), 0);
    for (std::size_t i = 0; i < t.columns.size(); ++i) widths[i] = display_width(t.columns[i]);
    for (const auto& row : t.rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], display_width(row[i]));
    // Each column takes its width plus the blank on either side of the cell; the joint m goes
    // between columns and r closes the line.
    auto rule = [&](const char* l, const char* m, const char* r) {
        std::string s = l;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            s += repeat(b.h, widths[i] + 2);
            s += i + 1 < widths.size() ? m : r;
        }
        return s + "\n";
    };
    // One column for the left border, then for each column its width, two blanks and a border:
    // widths 3 and 5 give 1 + 6 + 8 = 15. A title of 4 columns is then indented by 5, and one
    // wider than the table starts at the left edge.
    std::size_t total = 1;
    for (auto w : widths) total += w + 3;
    std::string out;
    if (!t.title.empty()) {
        std::size_t tw = display_width(t.title);
        out += std::string(total > tw ? (total - tw) / 2 : 0, ' ') + t.title + "\n";
    }
    out += rule(b.tl, b.tm, b.tr);
    out += b.v;
    for (std::size_t i = 0; i < widths.size(); ++i)
        out += " " + paint(pad_right(t.columns[i], widths[i]), kBoldCyan) + " " + b.v;
    out += "\n";
    out += rule(b.ml, b.mm, b.mr);
    for (const auto& row : t.rows) {
        out += b.v;
        for (std::size_t i = 0; i < widths.size(); ++i)
            out += " " + pad_right(i < row.size() ? row[i] : std::string(), widths[i]) + " " + b.v;
        out += "\n";
    }
    out += rule(b.bl, b.bm, b.br);
    return out;
}

void Console::table(const Table& t) {
    out_ << render_table(t);
    out_.flush();
}

// End of input is final: once eof_ is set, later calls return at once without asking the reader.
// An interrupt ends only this one read. Both print a newline so that the next output starts on a
// fresh line.
std::optional<std::string> Console::read() {
    if (eof_) return std::nullopt;
    LineReader::Result r = in_.read_line();
    switch (r.status) {
        case LineReader::Status::line: return std::move(r.text);
        case LineReader::Status::interrupted:
            interrupted_ = true;
            out_ << '\n';
            out_.flush();
            return std::nullopt;
        case LineReader::Status::end_of_input:
            eof_ = true;
            out_ << '\n';
            out_.flush();
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> Console::read_raw(std::string_view prompt, Style style) {
    write(prompt, style);
    return read();
}

std::optional<std::string> Console::ask(std::string_view question, const std::optional<std::string>& default_value) {
    std::string prompt = paint(question, kCyan);
    if (default_value) prompt += " " + paint("(" + *default_value + ")", kBoldCyan);
    prompt += ": ";
    out_ << prompt;
    out_.flush();
    auto answer = read();
    if (!answer) return std::nullopt;
    // Only a completely empty answer takes the default; blanks are returned as typed. Without a
    // default, Enter gives an empty string.
    if (answer->empty() && default_value) return *default_value;
    return answer;
}

// The default passes through the same checks as a typed answer, so it must lie between minimum and
// maximum, or pressing Enter just asks again.
std::optional<std::int64_t> Console::ask_int(std::string_view question, std::int64_t default_value,
                                             std::int64_t minimum, std::int64_t maximum) {
    while (true) {
        auto answer = ask(question, std::to_string(default_value));
        if (!answer) return std::nullopt;
        std::string s = trim_copy(*answer);
        // At most 18 characters, sign included, always fit in 64 bits, so stoll below cannot
        // overflow.
        bool digits = !s.empty() && s.size() <= 18;
        // A sign is skipped only when something follows it; a lone "-" is tested as a digit and
        // turned down.
        std::size_t start = (s.size() > 1 && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        for (std::size_t i = start; i < s.size() && digits; ++i) digits = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (!digits) {
            print("Please enter a valid integer number", kRed);
            continue;
        }
        std::int64_t v = std::stoll(s);
        if (v < minimum || v > maximum) {
            print(fmt::format("Please enter a number from {} to {}", minimum, maximum), kRed);
            continue;
        }
        return v;
    }
}

// No value means that the question was left unanswered, which a caller must keep apart from false.
// Case and surrounding blanks do not matter, and a blank answer takes the default.
std::optional<bool> Console::confirm(std::string_view question, bool default_value) {
    while (true) {
        std::string prompt = paint(question, kCyan) + " " + paint("[y/n]", kBoldCyan) + " " +
                             paint(default_value ? "(y)" : "(n)", kBoldCyan) + ": ";
        out_ << prompt;
        out_.flush();
        auto answer = read();
        if (!answer) return std::nullopt;
        std::string s = trim_copy(*answer);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (s.empty()) return default_value;
        if (s == "y" || s == "yes") return true;
        if (s == "n" || s == "no") return false;
        print("Please enter Y or N", kRed);
    }
}

// Echo goes off before the prompt appears, so that an answer typed at once is not shown. read()
// returns normally on Ctrl-C and end of input too, so echo comes back on in those cases as well.
std::optional<std::string> Console::secret(std::string_view prompt) {
    in_.set_echo(false);
    out_ << paint(prompt, kCyan) << ' ';
    out_.flush();
    auto answer = read();
    in_.set_echo(true);
    return answer;
}

}  // namespace marvolane::terminal
