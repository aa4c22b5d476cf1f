/*
 * Shows and edits four kinds of small owner records through one dialog class, whose differences
 * come from a table indexed by kind. OwnerListsArea opens at most one tracked dialog per kind and
 * owns the clipboard copy of a secret with its clearing timer. A dialog reads its records through
 * the window's reader, keeps them in entries_ or lines_, and renders them as text. A change is
 * prompted for on the user-interface thread, saved in the background, and followed by a fresh
 * read. Callbacks hold a QPointer to the dialog, since it deletes itself on close and may be gone
 * when they run.
 */
#include "window/notes_dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "base/text.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/notices.h"
#include "window/store_reader.h"

namespace marvolane {

namespace {

// What differs between the four dialogs. sealed selects entries_ over lines_ as the content and
// adds the reveal and copy buttons; needs_session makes the dialog depend on a signed-in user.
struct KindSpec {
    const char* key;     // action and title
    int width, height;
    const char* empty;   // text key when there are no records
    const char* empty_english;
    bool sealed;         // notes and password items
    bool needs_session;
};

// The kind is used directly as an index, so the rows must stay in the order of OwnerListKind:
// extension_rules has value 3 and gets the file_policy_rules row. A new kind needs its row at the
// same position.
const KindSpec& spec_of(OwnerListKind kind) {
    static const KindSpec specs[] = {
        {"secure_notes", 760, 500, "no_secure_notes", kNoSecureNotesText, true, true},
        {"password_vault", 760, 500, "no_secure_items", kNoSecureItemsText, true, true},
        {"trusted_recipients", 680, 420, "no_trusted_recipients", kNoTrustedRecipientsText, false, true},
        {"file_policy_rules", 640, 420, "no_extension_rules", kNoExtensionRulesText, false, false},
    };
    return specs[static_cast<int>(kind)];
}

QStringList to_qt(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) out << qs(line);
    return out;
}

// The owner's answer to a one-line prompt, or nullopt when cancelled.
std::optional<std::string> ask(QWidget* parent, const QString& title, const QString& prompt, bool masked = false) {
    const auto typed = Dialogs::instance().get_text(parent, title, prompt, masked);
    if (!typed) return std::nullopt;
    return ss(*typed);
}

// An empty list gives nullopt without opening a prompt, the same answer as a cancel, so callers
// have one case to handle.
std::optional<std::string> pick(QWidget* parent, const QString& title, const QString& prompt, const QStringList& items) {
    if (items.isEmpty()) return std::nullopt;
    const auto chosen = Dialogs::instance().get_item(parent, title, prompt, items);
    if (!chosen) return std::nullopt;
    return ss(*chosen);
}

}  // namespace

// ---- one dialog -----------------------------------------------------------------------------

OwnerListDialog::OwnerListDialog(DuzezaDirurWindow& window, OwnerListKind kind)
    : QDialog(&window), window_(window), kind_(kind) {
    const KindSpec& spec = spec_of(kind);
    setObjectName(spec.key);
    // Closing destroys the dialog, which is why the area and the callbacks keep QPointers that
    // turn null.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    resize(spec.width, spec.height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    heading_ = new QLabel(this);
    heading_->setObjectName("CardTitle");
    layout->addWidget(heading_);
    view_ = new QTextEdit(this);
    view_->setObjectName(QString(spec.key) + "_view");
    view_->setReadOnly(true);
    layout->addWidget(view_, 1);
    auto* row = new QHBoxLayout();
    auto make = [this, row](const char* key, bool secondary) {
        auto* b = new QPushButton(this);
        // The object name doubles as the text key: apply_texts reads it back to label the button,
        // so renaming it changes the lookup.
        b->setObjectName(key);
        // Buttons in a QDialog are auto-default otherwise, and Enter could then press one.
        b->setAutoDefault(false);
        if (secondary) b->setProperty("styleName", "SecondaryButton");
        row->addWidget(b);
        return b;
    };
    add_ = make("add_update", false);
    delete_ = make("delete_file", true);
    // For the other kinds reveal_ and copy_ stay null, and apply_texts skips them.
    if (spec.sealed) {
        reveal_ = make("show_secrets", true);
        copy_ = make("copy_secret", true);
        connect(reveal_, &QPushButton::clicked, this, &OwnerListDialog::toggle_secrets);
        connect(copy_, &QPushButton::clicked, this, &OwnerListDialog::copy_secret);
    }
    row->addStretch(1);
    close_ = make("close", true);
    layout->addLayout(row);
    connect(add_, &QPushButton::clicked, this, &OwnerListDialog::add_or_update);
    connect(delete_, &QPushButton::clicked, this, &OwnerListDialog::remove_one);
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
    // Must come last: it writes to the widgets created above and renders the view.
    apply_texts();
}

const char* OwnerListDialog::key() const { return spec_of(kind_).key; }

QString OwnerListDialog::t(const char* key) const { return window_.text()(key); }

void OwnerListDialog::apply_texts() {
    setWindowTitle(t(key()));
    heading_->setText(t(key()));
    view_->setAccessibleName(t(key()));
    for (QPushButton* b : {add_, delete_, close_, reveal_, copy_}) {
        if (!b) continue;
        // The reveal button is the one whose key depends on state: show_secrets while masked,
        // hide_secrets once revealed.
        const std::string k = b == reveal_ && revealed_ ? "hide_secrets" : ss(b->objectName());
        b->setText(window_.text()(k));
        b->setAccessibleName(b->text());
    }
    // The text for an empty list is translated too, so the view is rebuilt along with the labels.
    render();
}

std::optional<UserSession> OwnerListDialog::session() const { return window_.state().session; }

// Callers may dereference the session after a true result only for kinds that need one. For
// extension_rules it is true even without a session, so that branch must not touch *current.
bool OwnerListDialog::session_still_open(const std::optional<UserSession>& current) {
    if (!spec_of(kind_).needs_session || current) return true;
    close();
    return false;
}

// Starts a read and returns at once; render runs when the result arrives. loading_ is true in
// between and drops on success and on error.
void OwnerListDialog::reload() {
    const std::optional<UserSession> current = session();
    if (!session_still_open(current)) return;
    loading_ = true;
    QPointer<OwnerListDialog> self(this);
    struct Loaded {
        std::vector<SealedEntry> entries;
        std::vector<std::string> lines;
    };
    // Copied so that the read works on its own values and does not touch the dialog, which may
    // close meanwhile.
    const OwnerListKind kind = kind_;
    window_.reader().read<Loaded>(
        [kind, current] {
            Loaded loaded;
            switch (kind) {
                // The session is present here, as session_still_open has checked it for the three
                // kinds that use it.
                case OwnerListKind::notes: loaded.entries = read_secure_notes(*current); break;
                case OwnerListKind::password_items: loaded.entries = read_secure_items(*current); break;
                case OwnerListKind::recipients: loaded.lines = trusted_recipient_lines(current->username); break;
                case OwnerListKind::extension_rules: loaded.lines = extension_rule_lines(); break;
            }
            return loaded;
        },
        [self](Loaded loaded) {
            if (!self) return;
            self->loading_ = false;
            // Nothing read for a session that ended meanwhile is shown.
            if (spec_of(self->kind_).needs_session && !self->session()) return;
            // A read fills just one of the two lists; the other arrives empty, and render picks by
            // spec.sealed.
            self->entries_ = std::move(loaded.entries);
            self->lines_ = std::move(loaded.lines);
            self->render();
        },
        [self](const std::string& error) {
            if (!self) return;
            self->loading_ = false;
            self->window_.notices().show_dialog(NoticeLevel::critical, self->t(self->key()), qs(error),
                                                QString(self->key()) + ":" + qs(error));
        });
}

void OwnerListDialog::render() {
    const KindSpec& spec = spec_of(kind_);
    const std::string empty = ss(window_.text()(spec.empty, spec.empty_english));
    const std::string text = spec.sealed ? sealed_entries_text(entries_, revealed_, empty) : listed_text(lines_, empty);
    view_->setPlainText(qs(text));
}

void OwnerListDialog::toggle_secrets() {
    // No new read is needed: entries_ already holds the records, and apply_texts changes the
    // button label and renders them again with the new setting.
    revealed_ = !revealed_;
    apply_texts();
}

// Runs work in the background and reloads on success, so the view shows what was stored and not
// what was typed. work must capture values only, since the dialog can be gone before it runs.
void OwnerListDialog::save(std::function<void()> work) {
    QPointer<OwnerListDialog> self(this);
    window_.run_in_background(
        t(key()), [work = std::move(work)](TaskControl&) { work(); },
        [self] {
            if (self) self->reload();
        },
        [self](const TaskError& error) {
            if (!self) return;
            // A keyed error is translated, with its own text as the fallback; one without a key is
            // shown as it is.
            const QString text = error.key.isEmpty() ? error.text : self->window_.text()(ss(error.key), ss(error.text));
            self->window_.notices().show_dialog(NoticeLevel::critical, self->t(self->key()), text,
                                                QString(self->key()) + ":" + text);
        });
}

// Collects the input prompt by prompt, and a cancel at any of them leaves the records unchanged.
// Each branch then gives save a lambda holding copies of the answers.
void OwnerListDialog::add_or_update() {
    const QString title = t(key());
    const std::optional<UserSession> current = session();
    if (!session_still_open(current)) return;
    switch (kind_) {
        case OwnerListKind::notes: {
            const auto title_text = ask(this, title, t("note_title_prompt"));
            // A title of spaces only is refused like an empty one, but trimming is just for the
            // test: the title is passed on as typed.
            if (!title_text || text::trim(*title_text).empty()) return;
            const auto content = Dialogs::instance().get_text(this, title, t("note_content_prompt"), false);
            // Only a cancel stops here; empty content is accepted.
            if (!content) return;
            // std::function needs a copyable callable; through the shared pointer the copies of
            // the lambda share one SecretString instead of each holding the text.
            auto sealed_content = std::make_shared<SecretString>(ss(*content));
            const UserSession user = *current;
            const std::string name = *title_text;
            save([user, name, sealed_content] { save_secure_note(user, name, sealed_content->view()); });
            return;
        }
        case OwnerListKind::password_items: {
            QStringList types;
            for (const char* type : kSecureItemTypes) types << type;
            const auto type = pick(this, title, t("item_type_prompt"), types);
            if (!type) return;
            const auto label = ask(this, title, t("item_label_prompt"));
            if (!label || text::trim(*label).empty()) return;
            const auto secret = Dialogs::instance().get_text(this, title, t("item_secret_prompt"), true);
            if (!secret) return;
            auto sealed_secret = std::make_shared<SecretString>(ss(*secret));
            const UserSession user = *current;
            const std::string item_type = *type, item_label = *label;
            save([user, item_type, item_label, sealed_secret] {
                save_secure_item(user, item_type, item_label, sealed_secret->view());
            });
            return;
        }
        case OwnerListKind::recipients: {
            const auto name = ask(this, title, t("recipient_name_prompt"));
            if (!name) return;
            const auto email = ask(this, title, t("recipient_email_prompt"));
            if (!email) return;
            // The recipient calls take just the user name, so the whole session is not carried
            // into the task.
            const std::string user = current->username;
            save([user, n = *name, e = *email] { save_trusted_recipient(user, n, e); });
            return;
        }
        case OwnerListKind::extension_rules: {
            const auto extension = ask(this, title, t("extension_prompt"));
            if (!extension || text::trim(*extension).empty()) return;
            QStringList algorithms;
            for (const char* algorithm : kRuleAlgorithms) algorithms << algorithm;
            const auto algorithm = pick(this, title, t("algorithm_prompt"), algorithms);
            if (!algorithm) return;
            save([x = *extension, a = *algorithm] { save_extension_rule(x, a); });
            return;
        }
    }
}

// Offers the records from the last read. With none loaded, pick returns nullopt and nothing
// happens.
void OwnerListDialog::remove_one() {
    const QString title = t(key());
    const std::optional<UserSession> current = session();
    if (!session_still_open(current)) return;
    switch (kind_) {
        case OwnerListKind::notes:
        case OwnerListKind::password_items: {
            QStringList choices;
            for (const auto& entry : entries_) choices << qs(sealed_entry_choice(entry));
            const auto chosen =
                pick(this, title, t(kind_ == OwnerListKind::notes ? "note_pick_prompt" : "item_pick_prompt"), choices);
            if (!chosen) return;
            // The prompt returns text, so the record is identified by the id read back from the
            // chosen line; a line without one removes nothing.
            const std::optional<std::int64_t> id = leading_id(*chosen);
            if (!id) return;
            const UserSession user = *current;
            if (kind_ == OwnerListKind::notes) save([user, id] { remove_secure_note(user, *id); });
            else save([user, id] { remove_secure_item(user, *id); });
            return;
        }
        case OwnerListKind::recipients: {
            // These records have no id here: the displayed line itself is handed over to say which
            // one goes.
            const auto chosen = pick(this, title, t("recipient_pick_prompt"), to_qt(lines_));
            if (!chosen) return;
            save([user = current->username, line = *chosen] { remove_trusted_recipient_line(user, line); });
            return;
        }
        case OwnerListKind::extension_rules: {
            const auto chosen = pick(this, title, t("rule_pick_prompt"), to_qt(lines_));
            if (!chosen) return;
            save([line = *chosen] { remove_extension_rule_line(line); });
            return;
        }
    }
}

// Works whether or not the secrets are revealed. The dialog only emits the secret; the area puts
// it on the clipboard, so the clearing still happens after the dialog has closed.
void OwnerListDialog::copy_secret() {
    QStringList choices;
    for (const auto& entry : entries_)
        if (entry.secret) choices << qs(sealed_entry_choice(entry));
    const auto chosen =
        pick(this, t(key()), t(kind_ == OwnerListKind::notes ? "note_pick_prompt" : "item_pick_prompt"), choices);
    if (!chosen) return;
    const std::optional<std::int64_t> id = leading_id(*chosen);
    // entries_ is searched after the prompt has returned, so a record that a reload removed
    // meanwhile is simply not copied.
    for (const auto& entry : entries_) {
        if (!id || entry.id != *id || !entry.secret) continue;
        emit secret_copied(*entry.secret);
        return;
    }
}

// ---- the area -------------------------------------------------------------------------------

OwnerListsArea::OwnerListsArea(DuzezaDirurWindow& window) : window_(window) {
    window_.set_action_handler("secure_notes", [this] { manage_secure_notes(); });
    window_.set_action_handler("password_vault", [this] { manage_password_vault(); });
    window_.set_action_handler("trusted_recipients", [this] { manage_trusted_recipients(); });
    window_.set_action_handler("file_policy_rules", [this] { edit_extension_policies(); });
    clipboard_timer_ = new QTimer(this);
    clipboard_timer_->setObjectName("clipboard_clear");
    clipboard_timer_->setSingleShot(true);
    // QTimer counts milliseconds: 30 seconds become 30000.
    clipboard_timer_->setInterval(kClipboardClearSeconds * 1000);
    connect(clipboard_timer_, &QTimer::timeout, this, [this] { clear_clipboard(); });
}

// The timer is a child object, deleted only later by the QObject destructor, so clear_clipboard
// can still stop it here.
OwnerListsArea::~OwnerListsArea() { clear_clipboard(); }

OwnerListDialog* OwnerListsArea::dialog(OwnerListKind kind) const {
    for (const auto& open : dialogs_)
        if (open && open->kind() == kind) return open.data();
    return nullptr;
}

// Opens the dialog of a kind, or raises and reloads the one already there. Kinds that need a
// session first count as activity and must pass require_session; extension rules skip both.
void OwnerListsArea::open_dialog(OwnerListKind kind) {
    const KindSpec& spec = spec_of(kind);
    if (spec.needs_session) {
        window_.touch_activity();
        try {
            window_.require_session();
        } catch (const std::exception& e) {
            // A KeyedError brings a key for translated text; any other exception shows its plain
            // message.
            const auto* keyed = dynamic_cast<const KeyedError*>(&e);
            const QString text = keyed ? window_.text()(keyed->key(), e.what()) : qs(e.what());
            window_.notices().show_dialog(NoticeLevel::critical, window_.text()(spec.key), text,
                                          QString(spec.key) + ":" + text);
            return;
        }
    }
    if (OwnerListDialog* open = dialog(kind)) {
        open->raise();
        open->reload();
        return;
    }
    auto* created = new OwnerListDialog(window_, kind);
    connect(created, &OwnerListDialog::secret_copied, this, &OwnerListsArea::remember_copy);
    // Drops the pointers of destroyed dialogs before adding one, so the vector does not grow with
    // each reopening.
    dialogs_.erase(std::remove_if(dialogs_.begin(), dialogs_.end(), [](const auto& p) { return p.isNull(); }),
                   dialogs_.end());
    dialogs_.emplace_back(created);
    created->open();
    // open() returns without waiting for the dialog to close, so the read starts right away and
    // fills the view when it is done.
    created->reload();
}

void OwnerListsArea::apply_language() {
    for (const auto& open : dialogs_)
        if (open) open->apply_texts();
}

// The window calls this on a lock and on closing. The extension rules dialog stays open, as it
// needs no session.
void OwnerListsArea::on_lock() {
    // Nothing sealed stays on screen or on the clipboard once the session is over.
    for (const auto& open : dialogs_)
        if (open && spec_of(open->kind()).needs_session) open->close();
    clear_clipboard();
}

void OwnerListsArea::remember_copy(const SecretString& secret) {
    QGuiApplication::clipboard()->setText(qs(secret.view()));
    // Kept for the comparison in clear_clipboard, which must recognise this copy later.
    copied_ = secret;
    // start() restarts a running timer, so a second secret copied after 20 seconds gets its full
    // 30.
    clipboard_timer_->start();
    window_.set_status(window_.text().format("secret_copied", {{"seconds", std::to_string(kClipboardClearSeconds)}}));
}

// Reached from the timer, the lock and the destructor; with no copy waiting it only stops the
// timer, so repeated calls do no harm.
void OwnerListsArea::clear_clipboard() {
    clipboard_timer_->stop();
    if (!copied_) return;
    // Only our own copy goes: something the owner copied since stays.
    QClipboard* clipboard = QGuiApplication::clipboard();
    // If the owner has since copied other text, the comparison fails and the clipboard is left
    // alone; copied_ is dropped either way.
    if (clipboard && clipboard->text() == qs(copied_->view())) clipboard->clear();
    copied_.reset();
}

}  // namespace marvolane
