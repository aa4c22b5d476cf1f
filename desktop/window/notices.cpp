/*
 * Reports to the user through the status line, the banner and modal questions. show_dialog is the
 * filter in front: it drops repeats, sends questions to Dialogs and passes the rest to
 * show_notice, which fills the banner, starts timer_ and ends in set_status. When the timer fires,
 * hide_notice takes the banner away and leaves the status line as it is.
 */
#include "window/notices.h"

#include <QLabel>
#include <QStyle>
#include <QTimer>

#include "window/async_log.h"
#include "window/dialogs.h"

namespace marvolane {

Notices::Notices(QLabel* status_line, QLabel* banner, QWidget* dialog_parent, QObject* parent)
    : QObject(parent), status_(status_line), banner_(banner), dialog_parent_(dialog_parent), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &Notices::hide_notice);
}

void Notices::set_status(const QString& text) {
    status_->setText(text);
    post_log_event("status", {{"message", text.toStdString()}});
    emit status_changed(text);
}

QString Notices::status() const { return status_->text(); }

void Notices::show_notice(NoticeLevel level, const QString& title, const QString& text) {
    const bool critical = level == NoticeLevel::critical;
    const QString line = title.isEmpty() ? text : title + ": " + text;
    banner_->setProperty("level", critical ? "critical" : "info");
    // Qt does not re-evaluate style sheet rules when a dynamic property changes; without this pair
    // a banner going from info to critical could keep its old look.
    banner_->style()->unpolish(banner_);
    banner_->style()->polish(banner_);
    banner_->setText(line);
    banner_->show();
    timer_->start(critical ? 7000 : 4500);
    set_status(line);
}

void Notices::hide_notice() {
    banner_->clear();
    banner_->hide();
}

std::optional<bool> Notices::show_dialog(NoticeLevel level, const QString& title, const QString& text,
                                         const QString& dedupe_key, double cooldown_seconds, QWidget* parent) {
    const char* level_name = level == NoticeLevel::info ? "info" : level == NoticeLevel::question ? "question" : "critical";
    const QString key = dedupe_key.isEmpty() ? QString("%1:%2:%3").arg(level_name, title, text) : dedupe_key;
    const auto now = std::chrono::steady_clock::now();
    auto found = guard_.find(key);
    // A suppressed question also answers nullopt, which is not a No.
    if (found != guard_.end() && now - found->second < std::chrono::duration<double>(cooldown_seconds))
        return std::nullopt;
    // Written only when a report goes out, so dropped repeats do not extend the cooldown: at 1.6
    // s, calls at 0, 1.0 and 1.7 s report twice.
    guard_[key] = now;
    if (level == NoticeLevel::question)
        return Dialogs::instance().ask_yes_no(parent ? parent : dialog_parent_, title, text);
    show_notice(level, title, text);
    return std::nullopt;
}

}  // namespace marvolane
