/*
 * Collects the vault's health and its management data away from the user-interface thread and
 * shows each in a dialog that does not block the window. The health check runs on the busy runner
 * and borrows the dashboard's progress row and mail cache, while the management data comes through
 * the window's reader. The last result of each is kept, so a change of language rebuilds an open
 * dialog without collecting anything again. The dialogs delete themselves when closed, so their
 * pointers must read as null from then on.
 */
#include "window/health_view.h"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "window/dashboard.h"
#include "window/main_window.h"
#include "window/store_reader.h"
#include "window/vault_view.h"

namespace marvolane {

namespace {

QString joined_lines(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) out << qs(line);
    return out.join('\n');
}

QTextEdit* read_only_text(QWidget* parent, const QString& object_name) {
    auto* edit = new QTextEdit(parent);
    edit->setObjectName(object_name);
    edit->setReadOnly(true);
    return edit;
}

QPushButton* close_button(QDialog* dialog, const UiText& t) {
    auto* button = new QPushButton(t("close"), dialog);
    button->setObjectName("close");
    button->setAccessibleName(t("close"));
    // Buttons in a QDialog are auto-default otherwise, and Enter would close the dialog.
    button->setAutoDefault(false);
    // close() also destroys the dialog, because make_dialog() sets WA_DeleteOnClose.
    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::close);
    return button;
}

// The dialog's layout is rebuilt when it is shown again (new data, another language).
void clear_layout(QDialog* dialog) {
    const QObjectList children = dialog->children();  // a copy: deleting changes the list
    // Deleting a layout leaves its widgets alive, so they go first, one by one. The layout is a
    // child of the dialog too, but not a widget, and is left for the line below.
    for (QObject* child : children)
        if (child->isWidgetType()) delete child;
    // Has to be gone before the dialog is filled again: Qt does not install a second layout on a
    // widget that still has one. Deleting null is harmless on the first showing.
    delete dialog->layout();
}

// A background task hands back a single value, so the mail answer travels with the health inputs
// and can be put into the dashboard's cache afterwards.
struct HealthCollected {
    HealthInputs inputs;
    MailDiagnostics mail;
};

}  // namespace

HealthView::HealthView(DuzezaDirurWindow& window, DashboardView& dashboard)
    : window_(window), dashboard_(dashboard) {
    window_.set_action_handler("health_check", [this] { show_health_check(); });
    window_.set_action_handler("central_management", [this] { open_central_management(); });
}

// A result without an open dialog is skipped, so changing the language never brings back a dialog
// that the owner has closed.
void HealthView::apply_language() {
    if (health_dialog_ && health_) present_health(*health_);
    if (central_dialog_ && central_) present_central(*central_);
}

QDialog* HealthView::make_dialog(const char* object_name, const char* title_key, int width, int height) {
    auto* dialog = new QDialog(window_.window_widget());
    dialog->setObjectName(object_name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Copied when the dialog is made; the object names set later, such as HeroCard and PaneCard,
    // give its rules something to match.
    dialog->setStyleSheet(window_.styleSheet());
    dialog->resize(width, height);
    dialog->setWindowTitle(window_.text()(title_key));
    return dialog;
}

// ---- health check ---------------------------------------------------------------------------

void HealthView::show_health_check() {
    window_.touch_activity();
    const WindowState& st = window_.state();
    // Filled here because the worker must not read window state. The session user stays empty when
    // nobody is signed in, and the watcher counts as not running when there is no vault view.
    HealthRequest request;
    request.vault_root = st.vault_root;
    request.session_user = st.signed_in() ? st.session->username : std::string();
    request.primary_user = st.primary_username;
    request.watcher_running = window_.find_area<VaultView>() && window_.find_area<VaultView>()->watcher_running();
    request.mail = dashboard_.mail_cache().reusable(DashboardClock::now());
    // Each way out must give the progress row back through end_walk_progress(): success, failure
    // or stop, and a task that did not start.
    const ProgressReceiver progress = dashboard_.walk_progress();
    const bool started = window_.run_in_background<HealthCollected>(
        window_.text()("health_check") + "...",
        [request, progress](TaskControl& control) {
            HealthCollected collected;
            // Joins the dashboard's receiver with this task's own stop signal, so the walk reports
            // to the progress row and can still be stopped.
            collected.inputs = collect_health_inputs(OperationContext(progress, control.context().stop), request, &collected.mail);
            return collected;
        },
        [this](HealthCollected collected) {
            dashboard_.end_walk_progress();
            // The cache and the guard states are served before the inputs are moved into health_;
            // after the move they could no longer be read from collected.
            dashboard_.mail_cache().store(collected.mail, DashboardClock::now());
            window_.refresh_guard_states(collected.inputs.guard, collected.inputs.config_signature_valid);
            health_ = std::move(collected.inputs);
            present_health(*health_);
        },
        [this](const TaskError& error) {
            dashboard_.end_walk_progress();
            // Checked after the progress row is released, so a stop tidies up too but shows no
            // error.
            if (error.stopped) return;
            window_.show_error("health_check", error, "health-check:");
        });
    if (!started) dashboard_.end_walk_progress();
}

void HealthView::present_health(const HealthInputs& inputs) {
    const UiText& t = window_.text();
    if (!health_dialog_) health_dialog_ = make_dialog("health_check_dialog", "health_check", 640, 440);
    QDialog* dialog = health_dialog_;
    clear_layout(dialog);
    // Set again because a reused dialog still has the title of the language it was made in.
    dialog->setWindowTitle(t("health_check"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(10);
    QTextEdit* text = read_only_text(dialog, "health_check_text");
    text->setAccessibleName(t("health_check"));
    text->setPlainText(joined_lines(health_check_lines(inputs, dashboard_.labels())));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(close_button(dialog, t));
    layout->addWidget(text, 1);
    layout->addLayout(buttons);
    // show() returns at once, so the window stays usable while the dialog is open; raise() brings
    // one that was already open to the front.
    dialog->show();
    dialog->raise();
}

// ---- central management -------------------------------------------------------------------------

void HealthView::open_central_management() {
    window_.touch_activity();
    window_.reader().read<ManagementData>(
        [] { return read_management_data(true); },
        [this](ManagementData data) {
            // Reads data before the next line moves it into central_.
            window_.refresh_guard_states(data.guard, data.config_signature_valid);
            central_ = std::move(data);
            present_central(*central_);
        },
        [this](const std::string& error) {
            // The reader reports a bare string, so it is wrapped with an empty key and stopped set
            // to false, the form show_error() takes.
            window_.show_error("central_management", TaskError{qs(error), {}, false}, "central-management:");
        });
}

void HealthView::present_central(const ManagementData& data) {
    const UiText& t = window_.text();
    const LabelLookup labels = dashboard_.labels();
    // The texts are all built here from the data and the labels; the rest of the method only lays
    // them out.
    const CentralManagementView view = central_management_view(data, labels);
    if (!central_dialog_) central_dialog_ = make_dialog("central_management_dialog", "central_management", 1040, 720);
    QDialog* dialog = central_dialog_;
    clear_layout(dialog);
    dialog->setWindowTitle(t("central_management"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    auto* header = new QFrame(dialog);
    header->setObjectName("HeroCard");
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(18, 8, 10, 8);
    header_row->setSpacing(16);
    auto* header_text = new QVBoxLayout();
    auto* title = new QLabel(t("central_management"), header);
    title->setObjectName("HeroTitle");
    auto* subtitle = new QLabel(t(view.subtitle_key), header);
    subtitle->setObjectName("HeroSubtitle");
    subtitle->setWordWrap(true);
    header_text->addWidget(title);
    header_text->addWidget(subtitle);
    header_row->addLayout(header_text, 1);
    auto* side = new QFrame(header);
    side->setObjectName("AuthSideCard");
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(14, 6, 14, 6);
    auto* side_text = new QLabel(joined_lines(view.side_lines), side);
    side_text->setObjectName("central_side");
    side_text->setStyleSheet("color: #e8f6f3; font-weight: 600; font-size: 9.5pt;");
    side_text->setProperty("state_label", true);
    side_text->setAccessibleDescription("central_side");
    side_layout->addWidget(side_text);
    side->setMinimumWidth(170);
    header_row->addWidget(side);
    layout->addWidget(header);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    struct Panel {
        const char* key;
        const char* english;
        QString text;
        int row, column, span;
    };
    const QString posture = t(view.posture_intro_key) + "\n\n" + qs(view.posture);
    // The last three numbers are row, column and column span: the users panel {0, 1, 1} sits at
    // the top right, and the posture panel {2, 0, 2} fills both columns of the third row.
    const Panel panels[] = {
        {"mgmt_panel_enterprise", "Enterprise Controls", qs(view.enterprise), 0, 0, 1},
        {"mgmt_panel_users", "Managed Users", qs(view.users), 0, 1, 1},
        {"mgmt_panel_devices", "Trusted Devices", qs(view.devices), 1, 0, 1},
        {"mgmt_panel_snapshots", "Policy Snapshots", qs(view.snapshots), 1, 1, 1},
        {"mgmt_panel_posture", "Zero-Knowledge Posture", posture, 2, 0, 2},
    };
    for (const Panel& panel : panels) {
        auto* card = new QFrame(dialog);
        card->setObjectName("PaneCard");
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(12, 8, 12, 8);
        card_layout->setSpacing(4);
        const QString heading = qs(labels(panel.key, panel.english));
        auto* label = new QLabel(heading, card);
        label->setObjectName("CardTitle");
        QTextEdit* text = read_only_text(card, panel.key);
        // Heights follow the row stretches below, not the editors' own size hints.
        text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
        // Room for two lines plus 16 pixels: a line spacing of 17 gives 2 * 17 + 16 = 50. Needed
        // because the Ignored policy lets the layout disregard the editor's size hint.
        text->setMinimumHeight(text->fontMetrics().lineSpacing() * 2 + 16);
        text->setAccessibleName(heading);
        text->setPlainText(panel.text);
        card_layout->addWidget(label);
        card_layout->addWidget(text, 1);
        grid->addWidget(card, panel.row, panel.column, 1, panel.span);
    }
    // The controls and the posture carry the most lines.
    grid->setRowStretch(0, 13);
    // The stretches add up to 26, so 520 pixels shared among the rows come to 260, 60 and 200, as
    // long as no row falls below its minimum height.
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 10);
    layout->addLayout(grid, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(close_button(dialog, t));
    layout->addLayout(buttons);
    dialog->show();
    dialog->raise();
}

}  // namespace marvolane
