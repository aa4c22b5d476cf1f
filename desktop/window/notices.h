#pragma once
// The one reporting path of the window: the status line (every line also goes to the structured
// log as the event "status"), the notice banner that stands in for error boxes and suppresses
// repeats, and questions, which are the only modal reports.
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <optional>

class QLabel;
class QTimer;
class QWidget;

namespace marvolane {

enum class NoticeLevel { info, critical, question };

class Notices : public QObject {
    Q_OBJECT
public:
    Notices(QLabel* status_line, QLabel* banner, QWidget* dialog_parent, QObject* parent = nullptr);

    void set_status(const QString& text);
    QString status() const;
    // Shows the banner ("title: text") for 4.5 s (info) or 7 s (critical) and sets the status.
    void show_notice(NoticeLevel level, const QString& title, const QString& text);
    void hide_notice();
    // Reports once per key within `cooldown` (key: the dedupe key, else level:title:text). A
    // question is asked in a modal Yes/No box and answers true for Yes; the others answer
    // nullopt.
    std::optional<bool> show_dialog(NoticeLevel level, const QString& title, const QString& text,
                                    const QString& dedupe_key = {}, double cooldown_seconds = 1.6,
                                    QWidget* parent = nullptr);

    QTimer* notice_timer() const { return timer_; }

signals:
    void status_changed(const QString& text);

private:
    QLabel* status_;
    QLabel* banner_;
    QWidget* dialog_parent_;
    QTimer* timer_;
    std::map<QString, std::chrono::steady_clock::time_point> guard_;
};

}  // namespace marvolane
