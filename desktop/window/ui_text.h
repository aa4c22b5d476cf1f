/*
 * Bridges the std::string translation functions to Qt: UiText holds the current language and
 * passes it to each lookup, so a language change shows in later lookups but not in strings already
 * handed out.
 */
#pragma once
// Window texts as Qt strings: lookups in the translation table in the window's language.
#include <QString>

#include <string>
#include <string_view>

#include "window/translations/translations.h"

namespace marvolane {

// The length is passed along because a string_view need not end in a null byte.
inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string ss(const QString& s) { return s.toStdString(); }

class UiText {
public:
    explicit UiText(std::string language = "en") : language_(std::move(language)) {}
    const std::string& language() const { return language_; }
    void set_language(std::string language) { language_ = std::move(language); }

    QString operator()(std::string_view key, std::string_view default_text = {}) const {
        return qs(tr_text(language_, key, default_text));
    }
    QString format(std::string_view key, const TextValues& values) const { return qs(tr_format(language_, key, values)); }
    QString tooltip(std::string_view key) const { return qs(tr_tooltip(language_, key)); }

private:
    std::string language_;
};

}  // namespace marvolane
