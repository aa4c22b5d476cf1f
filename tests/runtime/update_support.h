#pragma once
// Helpers of the update tests: the signing keys and release site of support/release_site.h, and
// folder listings.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/update_utils.h"
#include "support/release_site.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

// Names of the files in a folder (empty when it does not exist).
inline std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace marvolane::testing
