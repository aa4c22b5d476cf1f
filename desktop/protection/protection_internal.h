#pragma once
// Module-private parts of protection: the immutable attribute itself and the delete event log's
// writer. Only the protection module and its tests include this header.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace marvolane {

// Sets or clears the immutable attribute; gives "unsupported", "missing", "ok_protect_tool",
// "missing_chattr", "ok" or an error text of at most 160 characters.
std::string _linux_chattr(const std::filesystem::path& path, bool immutable);
// The same for several paths in one run of the protect tool (or chattr); when that run fails,
// each path alone. One status per path, in order.
std::vector<std::string> _linux_chattr_many(const std::vector<std::filesystem::path>& paths, bool immutable);

// Appends one event line; never throws.
void _append_signed_delete_event(const std::string& event, const std::filesystem::path& path,
                                 const std::string& status,
                                 const nlohmann::json& details = nlohmann::json::object());

}  // namespace marvolane
