/*
 * Turns a decrypted copy into something the window can display, in two stages.
 * load_preview_content reads the disk and settles the outcome, and PreviewPane::show then resets
 * the widgets through clear and fills the one view that the outcome calls for. A PDF differs: its
 * content carries just a path, and the document is loaded in show. The pane works on widgets it
 * receives by reference, adds the relock button itself and creates the PDF view on demand.
 */
#include "window/preview_pane.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>

#ifdef MARVOLANE_HAVE_QT_PDF
#include <QPdfDocument>
#include <QPdfView>
#endif

#include "window/translations/display_text.h"
#include "window/ui_text.h"
#include "window/window_layout.h"

namespace fs = std::filesystem;

namespace marvolane {

PreviewContent load_preview_content(const fs::path& copy, const PreviewRules& rules) {
    PreviewContent content;
    content.name = qs(copy.filename().string());
    std::error_code ec;
    const auto size = fs::file_size(copy, ec);
    // The error-code form of file_size does not throw; when the size cannot be read, the decision
    // is made with 0 bytes.
    content.outcome = decide_preview(copy.filename(), ec ? 0 : size, rules);
    switch (content.outcome) {
        case PreviewOutcome::text:
            content.text = qs(read_preview_text_file(copy));
            break;
        case PreviewOutcome::image: {
            // QImage may be used outside the user-interface thread, unlike QPixmap, which is why
            // the pixmap is made later in show. A file that cannot be decoded gives a null image,
            // and the outcome is changed so that show puts up a notice instead of an empty
            // picture.
            QImage image(QString::fromStdString(copy.string()));
            if (image.isNull()) {
                content.outcome = PreviewOutcome::unavailable;
                break;
            }
            // Fitted into the box; a small image keeps its own size rather than turning blurry.
            if (image.width() > kPreviewImageWidth || image.height() > kPreviewImageHeight)
                image = image.scaled(kPreviewImageWidth, kPreviewImageHeight, Qt::KeepAspectRatio,
                                     Qt::SmoothTransformation);
            // An image of 1520 x 560 exceeds the width alone and arrives here as 760 x 280; one of
            // 700 x 500 arrives unchanged.
            content.image = std::move(image);
            break;
        }
        case PreviewOutcome::pdf:
            // Only the path is handed on, so the copy must still be on disk when show loads it.
            content.pdf_file = copy;
            break;
        default:
            break;
    }
    return content;
}

PreviewPane::PreviewPane(WindowWidgets& widgets, const UiText& text, QObject* parent)
    : QObject(parent), widgets_(widgets), text_(text) {
    // The preview text must already sit in its parent, because the new button row goes into that
    // parent's layout, directly below the information line. Without a vertical box layout the
    // button exists but gets no row.
    QWidget* middle = widgets_.preview_text->parentWidget();
    auto* layout = qobject_cast<QVBoxLayout*>(middle->layout());
    relock_ = new QPushButton(middle);
    relock_->setObjectName("relock_open_file");
    relock_->setMinimumHeight(30);
    relock_->setAutoDefault(false);
    relock_->hide();
    if (layout) {
        auto* row = new QHBoxLayout();
        row->addWidget(relock_);
        row->addStretch(1);
        layout->insertLayout(layout->indexOf(widgets_.preview_info) + 1, row);
    }
    // Both calls use widgets directly: apply_language needs relock_ to exist, so they come last.
    apply_language();
    clear();
}

PreviewPane::~PreviewPane() = default;

bool PreviewPane::pdf_view_available() {
#ifdef MARVOLANE_HAVE_QT_PDF
    return true;
#else
    return false;
#endif
}

QWidget* PreviewPane::pdf_view() {
#ifdef MARVOLANE_HAVE_QT_PDF
    // Made at the first PDF: the view holds a render thread, which a window that never shows a
    // PDF does not need.
    if (!widgets_.preview_pdf) {
        QWidget* middle = widgets_.preview_text->parentWidget();
        auto* view = new QPdfView(middle);
        view->setObjectName("pdf_preview");
        view->setPageMode(QPdfView::PageMode::MultiPage);
        view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        view->hide();
        if (auto* layout = qobject_cast<QVBoxLayout*>(middle->layout())) layout->addWidget(view, 1);
        widgets_.preview_pdf = view;
        // Earlier language passes skipped the view because it did not exist yet, so its accessible
        // name is set now.
        apply_language();
    }
#endif
    return widgets_.preview_pdf;
}

void PreviewPane::apply_language() {
    relock_->setText(text_("relock_open_file"));
    relock_->setAccessibleName(text_("relock_open_file"));
    relock_->setToolTip(text_.tooltip("relock_open_file"));
    if (widgets_.preview_pdf) widgets_.preview_pdf->setAccessibleName(text_("secure_preview") + " (PDF)");
}

void PreviewPane::clear() {
#ifdef MARVOLANE_HAVE_QT_PDF
    // The view lets go of the document before it is closed, so it does not draw from one that is
    // going away. deleteLater acts when the event loop next runs, whereas close takes effect at
    // once.
    if (auto* view = qobject_cast<QPdfView*>(widgets_.preview_pdf)) view->setDocument(nullptr);
    if (auto* document = qobject_cast<QPdfDocument*>(pdf_document_)) {
        document->close();
        document->deleteLater();
    }
#endif
    pdf_document_ = nullptr;
    widgets_.preview_text->clear();
    widgets_.preview_text->hide();
    widgets_.preview_image->clear();
    widgets_.preview_image->hide();
    if (widgets_.preview_pdf) widgets_.preview_pdf->hide();
    widgets_.preview_info->setText(text_("no_file_selected"));
}

void PreviewPane::show_notice(const QString& text) {
    widgets_.preview_text->setPlainText(text);
    widgets_.preview_text->show();
}

void PreviewPane::show(const PreviewContent& content) {
    // Starting from the empty state means that a view left from the previous file cannot stay
    // visible beside the new one.
    clear();
    if (content.outcome == PreviewOutcome::policy_blocked) {
        widgets_.preview_info->setText(text_.format("preview_blocked_by_policy", {{"name", ss(content.name)}}));
        show_notice(text_("preview_unavailable"));
        return;
    }
    widgets_.preview_info->setText(text_.format("previewing_file", {{"name", ss(content.name)}}));
    switch (content.outcome) {
        case PreviewOutcome::text:
            widgets_.preview_text->setPlainText(content.text);
            widgets_.preview_text->show();
            return;
        case PreviewOutcome::image:
            widgets_.preview_image->setPixmap(QPixmap::fromImage(content.image));
            widgets_.preview_image->show();
            return;
        case PreviewOutcome::size_limited:
            show_notice(text_("preview_size_limited"));
            return;
        case PreviewOutcome::media_notice:
            show_notice(text_("media_preview_external"));
            return;
        case PreviewOutcome::pdf: {
#ifdef MARVOLANE_HAVE_QT_PDF
            // The pane is the parent, so a document still loaded when the pane is destroyed goes
            // with it.
            auto* document = new QPdfDocument(this);
            if (document->load(QString::fromStdString(content.pdf_file.string())) == QPdfDocument::Error::None) {
                // Recorded only after a successful load, so showing_pdf stays false for a damaged
                // file. That case, and a build without the PDF modules, both end at the notice
                // below.
                pdf_document_ = document;
                auto* view = qobject_cast<QPdfView*>(pdf_view());
                view->setDocument(document);
                view->show();
                return;
            }
            document->deleteLater();
#endif
            show_notice(text_("preview_unavailable"));
            return;
        }
        default:
            show_notice(text_("preview_unavailable"));
            return;
    }
}

void PreviewPane::set_open_file(bool open) { relock_->setVisible(open); }

bool PreviewPane::showing_pdf() const { return pdf_document_ != nullptr; }

int PreviewPane::pdf_page_count() const {
#ifdef MARVOLANE_HAVE_QT_PDF
    // With no PDF loaded the cast gives null and the count is 0.
    if (auto* document = qobject_cast<QPdfDocument*>(pdf_document_)) return document->pageCount();
#endif
    return 0;
}

}  // namespace marvolane
