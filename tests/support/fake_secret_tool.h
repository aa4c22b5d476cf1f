#pragma once
// A stand-in for secret-tool that keeps one value per account in a folder, so tests can check the
// exact arguments, the stored Base64 form and removal on clear without a Secret Service.
#include <filesystem>
#include <string>

namespace marvolane::testing {

// Writes <bin>/secret-tool; items and a log of calls ("calls") go to <state>.
void install_fake_secret_tool(const std::filesystem::path& bin, const std::filesystem::path& state);

}  // namespace marvolane::testing
