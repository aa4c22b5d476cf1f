#pragma once
// The preview pane: the decoded text of a file, its image scaled to fit, a PDF (when the PDF
// modules are built in), or a notice saying why nothing is shown. The content arrives already
// read and prepared on the worker; for text and images no decrypted copy remains on disk by the
// time it is shown.
#include <QImage>
#include <QObject>
#include <QString>

#include <filesystem>

#include "flows/open_file.h"

class QPushButton;
class QWidget;

namespace marvolane {

class UiText;
struct WindowWidgets;

// Images are scaled to fit this box, keeping their aspect ratio.
inline constexpr int kPreviewImageWidth = 760;
inline constexpr int kPreviewImageHeight = 560;

struct PreviewContent {
    PreviewOutcome outcome = PreviewOutcome::unavailable;
    QString name;                      // the file name shown in the information line
    QString text;                      // PreviewOutcome::text
    QImage image;                      // PreviewOutcome::image, already scaled
    std::filesystem::path pdf_file;    // PreviewOutcome::pdf: the kept copy
};

// Reads what the pane shows of a decrypted copy (worker thread: it reads the disk). The outcome
// is decided again from the copy's own name and size, since the stored name may differ from the
// vault file's.
PreviewContent load_preview_content(const std::filesystem::path& copy, const PreviewRules& rules);

class PreviewPane : public QObject {
    Q_OBJECT
public:
    PreviewPane(WindowWidgets& widgets, const UiText& text, QObject* parent = nullptr);
    ~PreviewPane() override;

    // True when the PDF modules are part of this build.
    static bool pdf_view_available();

    // Drops the PDF document, hides the views and shows "No file selected".
    void clear();
    // Clears, then shows `content`.
    void show(const PreviewContent& content);
    // Shows or hides the relock button (while a file is open).
    void set_open_file(bool open);
    void apply_language();

    QPushButton* relock_button() const { return relock_; }
    // The PDF document shown now (none when no PDF is loaded).
    bool showing_pdf() const;
    int pdf_page_count() const;

private:
    void show_notice(const QString& text);
    // The PDF view, made when first needed (null without the PDF modules).
    QWidget* pdf_view();

    WindowWidgets& widgets_;
    const UiText& text_;
    QPushButton* relock_ = nullptr;
    QObject* pdf_document_ = nullptr;  // QPdfDocument when built in
};

}  // namespace marvolane
