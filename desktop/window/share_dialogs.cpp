/*
 * Lets a signed-in owner turn the selected vault file into a recipient package, and list packages
 * to revoke or restore them. Sharing runs in three legs: checks on the window thread, a worker
 * that reads the trusted recipients and the binding control, then the form, whose answers go to a
 * second worker that builds the package. The list is a loop: a worker reads the packages, the
 * dialog shows them, a chosen one is toggled and the list is read again. Workers get copies or a
 * shared request instead of reading the window's state, and dialogs are opened from the result
 * callbacks.
 */
#include "window/share_dialogs.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "base/text.h"
#include "flows/device.h"
#include "flows/feature_gates.h"
#include "flows/open_session.h"
#include "flows/sign_in.h"
#include "store/access_records.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Object name = key, accessible name = the label's text.
template <typename W>
W* named(W* widget, const char* key, const QString& label) {
    widget->setObjectName(key);
    widget->setAccessibleName(label);
    return widget;
}

// The "_label" suffix keeps the label's object name apart from its field's: the key share_password
// names the line edit, share_password_label its caption. The buddy ties the two together, so a
// mnemonic in the label text moves the focus to the field.
QLabel* caption(const UiText& t, const char* key, QWidget* buddy) {
    auto* label = new QLabel(t(key));
    label->setObjectName(QString(key) + "_label");
    label->setBuddy(buddy);
    return label;
}

QPushButton* button(const UiText& t, const char* key) {
    auto* b = new QPushButton(t(key));
    return named(b, key, b->text());
}

// The row at the foot of a dialog: the accepting button (the default) and the one that leaves.
void add_dialog_buttons(QDialog* dialog, QBoxLayout* layout, const UiText& t, const char* accept_key,
                        const char* reject_key) {
    // Both dialogs of this file end in this row, and neither button does any work itself: they
    // just close the dialog as accepted or rejected, and the caller acts on that result
    // afterwards.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* accept = button(t, accept_key);
    QPushButton* reject = button(t, reject_key);
    accept->setDefault(true);
    row->addWidget(accept);
    row->addWidget(reject);
    layout->addLayout(row);
    QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(reject, &QPushButton::clicked, dialog, &QDialog::reject);
}

}  // namespace

// ---- the share dialog ------------------------------------------------------------------------

ShareFileDialog::ShareFileDialog(const UiText& t, std::vector<Recipient> trusted, QWidget* parent)
    : QDialog(parent), trusted_(std::move(trusted)) {
    // The recipients were moved into trusted_ before this body runs, so the code below must read
    // trusted_ and not the emptied parameter. The member has to live as long as the dialog,
    // because pick_trusted() looks entries up in it.
    setObjectName("share_file_dialog");
    setWindowTitle(t("share_file"));
    resize(520, 360);
    auto* layout = new QVBoxLayout(this);
    auto* intro = named(new QLabel(t("share_intro")), "share_intro", t("share_intro"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Without trusted recipients the row is left out and trusted_box_ stays null, so code that
    // uses the box must check it first.
    if (!trusted_.empty()) {
        trusted_box_ = named(new QComboBox, "share_trusted", t("share_trusted"));
        // The placeholder takes position 0, which shifts the recipients by one: trusted_[0] is
        // shown at position 1. pick_trusted() undoes this shift, so the two must change together.
        trusted_box_->addItem(t("share_trusted_placeholder"));
        for (const auto& [name, email] : trusted_) trusted_box_->addItem(qs(name + " | " + email));
        // Connected after the box is filled, since adding the first item to an empty box already
        // changes the current index from -1 to 0. The fields that the slot writes to are created
        // further down, before a user can pick anything.
        connect(trusted_box_, &QComboBox::currentIndexChanged, this, &ShareFileDialog::pick_trusted);
        form->addRow(caption(t, "share_trusted", trusted_box_), trusted_box_);
    }
    recipient_ = named(new QLineEdit, "share_recipient", t("share_recipient"));
    recipient_->setPlaceholderText(t("share_recipient_placeholder"));
    email_ = named(new QLineEdit, "share_recipient_email", t("share_recipient_email"));
    email_->setPlaceholderText(t("share_recipient_email_placeholder"));
    password_ = named(new QLineEdit, "share_password", t("share_password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(t("share_password_placeholder"));
    // The expiry is prefilled with 7 but stays free text; form() hands it on unparsed and
    // validate_share_form() is where it gets judged.
    expiry_ = named(new QLineEdit("7"), "share_expiry_days", t("share_expiry_days"));
    note_ = named(new QPlainTextEdit, "share_delivery_note", t("share_delivery_note"));
    note_->setPlaceholderText(t("share_delivery_note_placeholder"));
    // Tab leaves the note for the next widget instead of inserting a tab character, which keeps
    // the form usable from the keyboard.
    note_->setTabChangesFocus(true);
    form->addRow(caption(t, "share_recipient", recipient_), recipient_);
    form->addRow(caption(t, "share_recipient_email", email_), email_);
    form->addRow(caption(t, "share_password", password_), password_);
    form->addRow(caption(t, "share_expiry_days", expiry_), expiry_);
    form->addRow(caption(t, "share_delivery_note", note_), note_);
    layout->addLayout(form, 1);

    add_dialog_buttons(this, layout, t, "share_file", "exit");
}

void ShareFileDialog::pick_trusted(int index) {
    // Position 0 is the placeholder and -1 means no selection; both leave the typed fields alone.
    // With two recipients the valid positions are 1 and 2, and position 2 reads trusted_[1].
    if (index <= 0 || index > static_cast<int>(trusted_.size())) return;
    const auto& [name, email] = trusted_[static_cast<std::size_t>(index - 1)];
    // Picking overwrites whatever was typed in both fields. They stay editable, and form() reads
    // the fields rather than the box, so a later edit wins over the picked entry.
    recipient_->setText(qs(name));
    email_->setText(qs(email));
}

ShareForm ShareFileDialog::form() const {
    // Collects the fields as typed, with no trimming or checks here. It reads live widgets, so it
    // must be called while the dialog object still exists, as show_share_dialog() does after the
    // dialog has closed.
    ShareForm f;
    f.recipient_name = ss(recipient_->text());
    f.recipient_email = ss(email_->text());
    f.share_password = SecretString(ss(password_->text()));
    f.expiry_days = ss(expiry_->text());
    f.delivery_note = ss(note_->toPlainText());
    return f;
}

// ---- the package list ------------------------------------------------------------------------

SharePackagesDialog::SharePackagesDialog(const UiText& t, const QString& listing, QWidget* parent) : QDialog(parent) {
    setObjectName("share_packages_dialog");
    setWindowTitle(t("share_packages"));
    resize(760, 460);
    auto* layout = new QVBoxLayout(this);
    auto* list = named(new QTextEdit, "share_package_list", t("share_packages"));
    list->setReadOnly(true);
    // Without wrapping, a long entry stays on its one line and scrolls sideways, so lines and
    // packages keep matching.
    list->setLineWrapMode(QTextEdit::NoWrap);
    // Set as plain text so that markup characters in a package name are shown literally and not
    // interpreted as rich text.
    list->setPlainText(listing);
    layout->addWidget(list, 1);
    // Accepting does not say which package is meant; manage_share_packages() asks for the name in
    // a second prompt.
    add_dialog_buttons(this, layout, t, "share_revoke_restore", "close");
}

// ---- the actions -----------------------------------------------------------------------------

ShareArea::ShareArea(DuzezaDirurWindow& window) : window_(window) {}

void install_share_area(DuzezaDirurWindow& window) {
    auto area = std::make_unique<ShareArea>(window);
    // The raw pointer has to be taken before the move empties the unique_ptr. The handlers below
    // keep it, so they are valid just as long as the window holds on to the area.
    ShareArea* share = area.get();
    window.add_area(std::move(area));
    window.set_action_handler("share_file", [share] { share->share_selected_file(); });
    window.set_action_handler("share_packages", [share] { share->manage_share_packages(); });
}

void ShareArea::fail(const std::string& title_key, const std::exception& e) {
    // Turns an exception into the TaskError form that background failures also arrive in, so both
    // kinds reach show_error() alike. The key is filled in just for a KeyedError; other exceptions
    // carry their message text alone.
    TaskError error;
    error.text = qs(e.what());
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&e)) error.key = qs(keyed->key());
    window_.show_error(qs(title_key), error);
}

void ShareArea::share_selected_file() {
    window_.touch_activity();
    fs::path target;
    std::string file_password;
    try {
        const WindowState& state = window_.state();
        // In strict mode either condition is enough: a valid signature with a runtime risk is
        // blocked, and so is an invalid signature without one. With strict mode off, neither is
        // looked at here.
        if (state.settings.controls.strict_zero_knowledge_mode &&
            (state.runtime_guard.has_runtime_risk || !state.config_signature_valid))
            throw KeyedError("runtime_sensitive_blocked",
                             "Sensitive action blocked because a debugger, reverse-engineering tool, or integrity "
                             "issue was detected on this device.");
        window_.require_session();
        if (!window_.feature_allowed(kGateShareExports)) throw KeyedError("feature_blocked_by_policy", kFeatureBlockedText);
        // The file and its password are read here so that a problem shows up before the form is
        // filled in. The locals go no further: show_share_dialog() reads both from the window
        // again when it builds the request.
        target = window_.selected_vault_file();
        file_password = text::trim(ss(window_.widgets().vault_password->text()));
        // The length is taken after trimming, so five characters with a space on either side count
        // as 5 and are refused although seven were typed.
        if (file_password.size() < 6) throw Error("Password must be at least 6 characters long");
    } catch (const std::exception& e) {
        fail("share_file", e);
        return;
    }
    struct Prepared {
        std::vector<ShareFileDialog::Recipient> trusted;
        bool recipient_bound = true;
    };
    // Copied on the window thread so that the worker does not reach into the session, which may go
    // away while it runs. The dereference relies on the session check above.
    const std::string username = window_.state().session->username;
    // The trusted recipients and the binding control come from the store: read on the worker.
    window_.run_in_background<Prepared>(
        window_.text()("share_file"),
        [username](TaskControl&) {
            Prepared p;
            // The pair order must be name, then e-mail, as pick_trusted() and the box text unpack
            // it that way.
            for (const auto& row : list_trusted_recipients(username))
                p.trusted.emplace_back(row.text("recipient_name"), row.text("recipient_email"));
            p.recipient_bound = recipient_bound_shares_enabled();
            return p;
        },
        [this](Prepared p) { show_share_dialog(std::move(p.trusted), p.recipient_bound); },
        [this](const TaskError& error) { window_.show_error("share_file", error); });
}

void ShareArea::show_share_dialog(std::vector<ShareFileDialog::Recipient> trusted, bool recipient_bound) {
    const UiText& t = window_.text();
    ShareFileDialog dialog(t, std::move(trusted), &window_);
    // Leaving the dialog ends the action here, before any request exists.
    if (!Dialogs::instance().exec_form(&dialog)) return;
    if (!window_.state().signed_in()) return;  // locked while the dialog was open
    SharePackageRequest request;
    try {
        // A form that fails validation ends the whole action: the error is shown, the dialog is
        // destroyed on return, and the user starts again from the share action.
        request.details = validate_share_form(dialog.form(), recipient_bound);
        request.vault_file = window_.selected_vault_file();
        request.file_password = SecretString(text::trim(ss(window_.widgets().vault_password->text())));
    } catch (const std::exception& e) {
        fail("share_file", e);
        return;
    }
    const WindowState& state = window_.state();
    // The session is copied into the request, so the worker has its own. The signed_in() check
    // above has to stay ahead of this dereference.
    request.session = *state.session;
    // An empty algorithm field falls back to HYBRID; other text is passed on as it stands.
    request.algorithm = ss(window_.widgets().algorithm->text()).empty() ? std::string("HYBRID")
                                                                         : ss(window_.widgets().algorithm->text());
    request.unlock_folders = {state.container_root, state.vault_root};
    const fs::path container_root = state.container_root;
    // Must be taken before the request is moved away below; the success callback needs the name
    // for its status line.
    const std::string source_name = request.vault_file.filename().string();
    // Held through a shared pointer so that copying the callback does not copy the request with
    // its passwords, and so that the worker can still fill in the remaining fields.
    auto shared_request = std::make_shared<SharePackageRequest>(std::move(request));
    window_.run_in_background<SharePackage>(
        window_.text()("share_file"),
        [shared_request, container_root](TaskControl& control) {
            SharePackageRequest& r = *shared_request;
            // Outside a mounted container the open-session area is in the secure temporary root.
            r.staging_root = open_session_root(container_root, false);
            // Completed on the worker together with the staging root, so the window does not wait
            // for either.
            r.device_fingerprint = device_fingerprint();
            return build_share_package(control.context(), r);
        },
        [this, source_name](SharePackage package) {
            const UiText& text = window_.text();
            Dialogs::instance().information(&window_, text("share_file"),
                                            text.format("share_package_created", {{"path", package.package.string()}}));
            window_.set_status(text.format("share_created_for", {{"name", source_name}}));
        },
        [this](const TaskError& error) { window_.show_error("share_file", error); });
}

void ShareArea::manage_share_packages() {
    window_.touch_activity();
    window_.run_in_background<std::vector<SharePackageEntry>>(
        window_.text()("share_packages"), [](TaskControl&) { return list_share_packages(default_shares_folder()); },
        [this](std::vector<SharePackageEntry> entries) {
            const UiText& t = window_.text();
            // An empty list still opens the dialog, with a text in place of the entries.
            const QString listing = entries.empty() ? t("no_share_packages") : qs(format_share_package_list(entries));
            SharePackagesDialog dialog(t, listing, &window_);
            if (!Dialogs::instance().exec_form(&dialog)) return;
            QStringList names;
            for (const auto& e : entries) names << qs(e.name);
            const auto chosen = Dialogs::instance().get_item(&window_, t("share_packages"), t("share_package_prompt"),
                                                             names, names.isEmpty() ? QString() : names.front());
            // A cancelled prompt or an empty choice goes back to the list instead of ending the
            // action. With no packages there is no name to offer, so accepting the empty list can
            // also lead back here.
            if (!chosen || chosen->isEmpty()) {
                manage_share_packages();
                return;
            }
            const std::string name = ss(*chosen);
            // The worker gets just the name and no direction: the same call serves to revoke and
            // to restore. Success reads the list again, so the new state is shown, and the loop
            // ends when the list dialog is rejected; a failure shows the error and stops.
            window_.run_in_background(
                t("share_packages"), [name](TaskControl&) { toggle_share_revocation(default_shares_folder(), name); },
                [this] { manage_share_packages(); },
                [this](const TaskError& error) { window_.show_error("share_packages", error); });
        },
        [this](const TaskError& error) { window_.show_error("share_packages", error); });
}

}  // namespace marvolane
