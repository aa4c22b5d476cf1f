#pragma once
// Console formatting and prompts of the terminal shell: colour, bordered panels, tables, typed
// prompts with defaults and hidden password input. Colour is left out when standard output is not
// a terminal or NO_COLOR is set. Every prompt answers nullopt when the owner gave up (end of input
// or an interrupt); the console remembers which of the two it was.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvolane::terminal {

enum class Colour { none, red, green, yellow, blue, cyan };

struct Style {
    Colour colour = Colour::none;
    bool bold = false;
};

inline constexpr Style kPlain{};
inline constexpr Style kRed{Colour::red, false};
inline constexpr Style kGreen{Colour::green, false};
inline constexpr Style kYellow{Colour::yellow, false};
inline constexpr Style kCyan{Colour::cyan, false};
inline constexpr Style kBoldCyan{Colour::cyan, true};
inline constexpr Style kBoldBlue{Colour::blue, true};
inline constexpr Style kBoldGreen{Colour::green, true};

// Where answers come from.
class LineReader {
public:
    enum class Status { line, end_of_input, interrupted };
    struct Result {
        Status status = Status::end_of_input;
        std::string text;
    };
    virtual ~LineReader() = default;
    virtual Result read_line() = 0;
    // Switches echo of typed text off (before a secret's prompt is shown) and on again.
    virtual void set_echo(bool) {}
};

// Reads standard input one byte at a time, so a command started afterwards sees everything the
// shell did not read. Hidden input switches echo off through termios when stdin is a terminal.
class FdLineReader : public LineReader {
public:
    explicit FdLineReader(int fd = 0);
    Result read_line() override;
    void set_echo(bool on) override;

private:
    static void secure_clear(std::string& s);
    int fd_;
    bool pending_eof_ = false;
    bool echo_off_ = false;
};

// Lines from a stream (tests, scripted input).
class StreamLineReader : public LineReader {
public:
    explicit StreamLineReader(std::istream& in) : in_(in) {}
    Result read_line() override;

private:
    std::istream& in_;
};

struct Table {
    std::string title;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

class Console {
public:
    Console(LineReader& in, std::ostream& out, bool colour, bool unicode);

    // Colour only for a terminal and without NO_COLOR; box characters only under a UTF-8 locale.
    static bool colour_wanted(int fd);
    static bool unicode_wanted();

    bool colour() const { return colour_; }
    std::string paint(std::string_view text, Style style) const;

    void print(std::string_view text, Style style = kPlain);  // with a line feed
    void write(std::string_view text, Style style = kPlain);  // without, flushed
    void panel(std::string_view title, std::string_view body, Style border);
    void table(const Table& t);
    std::string render_table(const Table& t) const;

    // "{question} ({default}): "; an empty answer gives the default.
    std::optional<std::string> ask(std::string_view question, const std::optional<std::string>& default_value = std::nullopt);
    // A whole number from `minimum` to `maximum`; anything else asks again.
    std::optional<std::int64_t> ask_int(std::string_view question, std::int64_t default_value, std::int64_t minimum,
                                        std::int64_t maximum);
    // "{question} [y/n] ({default}): "
    std::optional<bool> confirm(std::string_view question, bool default_value);
    // Hidden input after "{prompt} ".
    std::optional<std::string> secret(std::string_view prompt);
    // One line without any prompt decoration (the prompt text is written as given).
    std::optional<std::string> read_raw(std::string_view prompt, Style style = kPlain);

    bool end_of_input() const { return eof_; }
    bool interrupted() const { return interrupted_; }
    void clear_interrupt() { interrupted_ = false; }

private:
    std::optional<std::string> read();

    LineReader& in_;
    std::ostream& out_;
    bool colour_;
    bool unicode_;
    bool eof_ = false;
    bool interrupted_ = false;
};

// Display width of UTF-8 text, one column per code point.
std::size_t display_width(std::string_view text);

// Set by SIGINT; the reader of standard input turns it into an interrupted answer.
void install_signal_handlers();
bool take_interrupt_flag();
// Restores the terminal's echo when hidden input was cut short.
void restore_terminal();

}  // namespace marvolane::terminal
