/*
 * Writes a shell script named secret-tool that answers store, lookup and clear from plain files,
 * one per account, and exits with 9 when store or lookup gets unexpected arguments.
 */
#include "support/fake_secret_tool.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace marvolane::testing {

void install_fake_secret_tool(const std::filesystem::path& bin, const std::filesystem::path& state) {
    // After the shift the account is argument six of store but four of lookup and clear, so all
    // three reach the same item file.
    const std::string script = R"(#!/bin/sh
dir=")" + state.string() + R"("
echo "$@" >> "$dir/calls"
cmd=$1; shift
case "$cmd" in
  store) [ "$1" = "--label" ] && [ "$2" = "Marrvolane" ] && [ "$3" = service ] && [ "$4" = Marrvolane ] && [ "$5" = account ] || exit 9
         cat > "$dir/item-$6" ;;
  lookup) [ "$1" = service ] && [ "$2" = Marrvolane ] && [ "$3" = account ] || exit 9
         [ -f "$dir/item-$4" ] || exit 1; cat "$dir/item-$4" ;;
  clear) rm -f "$dir/item-$4" ;;
  *) exit 2 ;;
esac
)";
    // The script's redirections create files, not folders, so the state folder has to exist before
    // the first call.
    std::filesystem::create_directories(state);
    write_file(bin / "secret-tool", script);
    ::chmod((bin / "secret-tool").c_str(), 0755);
}

}  // namespace marvolane::testing
