/*
 * Tests whether an exception's message contains a phrase, ignoring letter case by lowercasing
 * copies of both; an empty phrase matches.
 */
#include "store/errors.h"

#include <algorithm>
#include <cctype>

namespace marvolane {

bool error_mentions(const std::exception& e, const std::string& needle) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    return lower(e.what()).find(lower(needle)) != std::string::npos;
}

}  // namespace marvolane
