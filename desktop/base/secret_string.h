#pragma once
// A wiping string for passwords, recovery codes and verification codes: the text is overwritten
// when the object is destroyed, cleared or given a new value, so callers no longer wipe by hand.
// It converts to std::string_view, which is how the core's functions take secrets.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace marvolane {

class SecretString {
public:
    SecretString() = default;
    // Takes the text over; the moved-from string is left wiped and empty.
    SecretString(std::string&& text) noexcept : text_(std::move(text)) { scrub(text); }  // NOLINT: implicit on purpose
    SecretString(const char* text) : text_(text ? text : "") {}                         // NOLINT
    explicit SecretString(std::string_view text) : text_(text) {}
    explicit SecretString(const std::string& text) : text_(text) {}
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            clear();
            text_ = other.text_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            text_ = std::move(other.text_);
            other.clear();
        }
        return *this;
    }
    ~SecretString() { clear(); }

    void clear() noexcept { scrub(text_); }

    const std::string& str() const { return text_; }
    std::string_view view() const { return text_; }
    operator std::string_view() const { return text_; }  // NOLINT: passes as the core's password parameters
    const char* c_str() const { return text_.c_str(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    bool operator==(const SecretString& other) const { return constant_time_equal(text_, other.text_); }

private:
    static void scrub(std::string& s) noexcept {
        // The whole capacity: a shorter value may sit in a buffer that once held a longer one.
        s.resize(s.capacity());
        secure_wipe(s.data(), s.size());
        s.clear();
    }

    std::string text_;
};

}  // namespace marvolane
