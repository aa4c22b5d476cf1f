// marvolane-terminal: the console face of the vault.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <csignal>

#include "flows/backup.h"
#include "runtime/app_runtime.h"
#include "terminal/console.h"
#include "terminal/shell.h"

int main(int argc, char** argv) {
    using namespace marvolane::terminal;
    std::ios::sync_with_stdio(true);
    FdLineReader reader(0);
    Console console(reader, std::cout, Console::colour_wanted(1), Console::unicode_wanted());
    if (argc > 1) {
        const std::string first = argv[1];
        if (first == "-h" || first == "--help" || first == "help") {
            marvolane::UserSession guest{0, "guest", {}};
            print_help(console, guest, false);
            return 0;
        }
    }
    // Before anything else of a run (help alone leaves no trace, not even a log folder): an error
    // that escapes leaves a "crash" line in the log.
    marvolane::install_crash_reporting();
    // A reader that went away must not kill the shell halfway through re-encrypting a file.
    std::signal(SIGPIPE, SIG_IGN);
    install_signal_handlers();
    try {
        std::error_code ec;
        std::filesystem::path start = std::filesystem::current_path(ec);
        if (ec) start = "/";
        // A restore cut short by a crash is put back before the store is read.
        marvolane::finish_interrupted_restore();
        TerminalShell shell(console, start);
        return shell.main();
    } catch (const std::exception& e) {
        restore_terminal();
        console.print(std::string("Error: ") + e.what(), kRed);
        return 1;
    } catch (...) {
        restore_terminal();
        console.print("Error: unexpected failure", kRed);
        return 1;
    }
}
