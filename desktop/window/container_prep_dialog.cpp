// The container preparation dialog: the disk image's path and size, whether it is attached, and
// the elevated create, mount and unmount scripts.
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "flows/keyed_error.h"
#include "flows/settings_rules.h"
#include "flows/vhd_container.h"
#include "window/dialogs.h"
#include "window/main_window.h"
#include "window/settings_dialogs.h"
#include "window/store_reader.h"

namespace fs = std::filesystem;

namespace marvolane {

// The dialog's widgets and the last known mount state. The widgets belong to the dialog through
// their Qt parents, so the pointers here own nothing. The keys of the button map double as text
// keys when the captions are set.
struct ContainerPrepDialog::Impl {
    QLineEdit* path = nullptr;
    QLineEdit* size = nullptr;
    QLabel* path_label = nullptr;
    QLabel* size_label = nullptr;
    QLabel* status_label = nullptr;
    QLabel* status = nullptr;
    QLabel* note = nullptr;
    std::map<std::string, QPushButton*> buttons;
    std::optional<bool> mounted;  // unknown until the first answer
};

// Builds the fields, the state line and the buttons without their captions, then lets
// apply_texts() fill in the wording. That call dereferences the widgets made above it, so it has
// to follow them. The status request comes last because its answer runs apply_texts() again.
ContainerPrepDialog::ContainerPrepDialog(DuzezaDirurWindow& window, const ContainerPrepForm& form)
    : SettingsDialog(window, "container_prep", 640, 320, true), d_(std::make_shared<Impl>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    auto* fields = new QFormLayout();
    fields->setHorizontalSpacing(16);
    fields->setVerticalSpacing(8);
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    d_->path = new QLineEdit(this);
    d_->path->setText(qs(form.vhd_path));
    d_->size = new QLineEdit(this);
    d_->size->setText(qs(form.size_gb));
    d_->size->setMaximumWidth(120);
    d_->path_label = add_row(fields, d_->path, "container_vhd_path");
    d_->size_label = add_row(fields, d_->size, "container_vhd_size_gb");
    d_->status = state_label("container_state", this);
    d_->status_label = new QLabel(this);
    d_->status_label->setObjectName("container_status");
    d_->status_label->setProperty("styleName", "FieldLabel");
    fields->addRow(d_->status_label, d_->status);
    layout->addLayout(fields);
    d_->note = new QLabel(this);
    d_->note->setObjectName("container_prep_note");
    d_->note->setProperty("styleName", "SettingsNote");
    d_->note->setWordWrap(true);
    layout->addWidget(d_->note);
    layout->addStretch(1);

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    // These strings name the buttons in the map, which the connections below look up. A key
    // changed here but not there would make operator[] insert a null button.
    for (const char* key : {"create_container", "mount_container", "unmount_container", "save_changes"}) {
        QPushButton* b = button(key, this, std::string(key) != "save_changes");
        d_->buttons[key] = b;
        row->addWidget(b);
    }
    layout->addLayout(row);
    connect(d_->buttons["save_changes"], &QPushButton::clicked, this, [this] { save(); });
    // The three script buttons differ only in script and busy text; run_script() stores the fields
    // before it launches anything.
    connect(d_->buttons["create_container"], &QPushButton::clicked, this,
            [this] { run_script(kPrepareVhdScript, "create_container"); });
    connect(d_->buttons["mount_container"], &QPushButton::clicked, this,
            [this] { run_script(kMountVhdScript, "mount_container"); });
    connect(d_->buttons["unmount_container"], &QPushButton::clicked, this,
            [this] { run_script(kUnmountVhdScript, "unmount_container"); });
    apply_texts();
    refresh_status();
}

// Can be run again at any time: it derives the wording from the current texts and from the mounted
// value, and reads nothing from the system. refresh_status() uses it to show a new answer.
void ContainerPrepDialog::apply_texts() {
    setWindowTitle(t("container_prep"));
    label_row(d_->path_label, d_->path, t("vhd_path"));
    label_row(d_->size_label, d_->size, t("vhd_size_gb"));
    d_->status_label->setText(t("container_status"));
    d_->note->setText(t("container_prep_note"));
    for (auto& [key, b] : d_->buttons) {
        b->setText(t(key.c_str()));
        b->setAccessibleName(b->text());
    }
    // Three states are told apart: no answer yet gives dots, then true and false give the green
    // and the red wording.
    if (!d_->mounted) {
        d_->status->setText(QStringLiteral("..."));
        return;
    }
    const bool mounted = *d_->mounted;
    // The label gets markup, so the translated words are escaped first; an ampersand in them
    // becomes &amp;. Both arguments go into one arg() call, so a percent marker inside the
    // translation is not replaced in a second pass.
    d_->status->setText(QStringLiteral("<span style=\"color:%1; font-weight:700;\">%2</span>")
                            .arg(mounted ? "#2f6f45" : "#8a3c2f",
                                 t(mounted ? "container_mounted" : "container_not_mounted").toHtmlEscaped()));
}

// Asks for the mount state and redraws the state line when the answer comes. This is the only
// place that sets mounted, so until a read succeeds the line keeps what it showed before.
void ContainerPrepDialog::refresh_status() {
    QPointer<ContainerPrepDialog> self(this);
    DuzezaDirurWindow* window = &window_;
    window_.reader().read<bool>(
        [] {
            // The shared cache is dropped right before the question, otherwise is_vhd_mounted()
            // could repeat an answer from before a script ran.
            shared_vhd_mount_cache().invalidate();
            return is_vhd_mounted();
        },
        [self, window](bool mounted) {
            // The dialog may have been closed in the meantime. The window is refreshed either way,
            // as its own controls depend on the mount state too.
            if (self) {
                self->d_->mounted = mounted;
                self->apply_texts();
            }
            // The action visibility follows the fresh answer.
            window->refresh_all();
        });
}

// Checks the fields, stores them in the background and then calls the optional follow-up. The
// follow-up runs only after a successful save with the dialog still there, which run_script()
// relies on so that no script starts on rejected or unsaved values.
void ContainerPrepDialog::save(std::function<void()> then) {
    ContainerPrepValues values;
    try {
        // Checked here, before the task starts, because the widgets may be read only on this
        // thread. A rejected value shows its keyed message and nothing is stored.
        values = check_container_prep({ss(d_->path->text()), ss(d_->size->text())});
    } catch (const KeyedError& e) {
        Dialogs::instance().critical(this, t("container_prep"), window_.text()(e.key(), e.what()));
        return;
    }
    QPointer<ContainerPrepDialog> self(this);
    DuzezaDirurWindow* window = &window_;
    // The worker gets its own copy of the checked values, so edits made in the fields during the
    // save do not reach it.
    window_.run_in_background(
        t("container_prep"), [values](TaskControl&) { save_container_prep(values); },
        [self, window, then] {
            // Dropped before the test for the dialog, since other users of the shared cache need
            // the new settings even when the dialog is gone.
            shared_vhd_mount_cache().invalidate();
            // A dialog closed during the save stops here, so the follow-up, which uses the dialog,
            // is not called.
            if (!self) return;
            self->refresh_status();
            Dialogs::instance().information(self, window->text()("container_prep"),
                                            window->text()("container_prep_saved"));
            if (then) then();
        },
        [self, window](const TaskError& error) {
            if (self) Dialogs::instance().critical(self, window->text()("container_prep"), error.text);
        });
}

// Everything below is the follow-up of save(): the notice about administrator rights, the script's
// path beside the application, and the elevated run as a second background task.
void ContainerPrepDialog::run_script(const char* script_name, const char* button_key) {
    save([this, script_name, button_key] {
        Dialogs::instance().information(this, t("container_prep"), t("container_admin_required"));
        const fs::path script = vhd_script_path(ss(QCoreApplication::applicationDirPath()), script_name);
        // The values the save just stored: the trimmed path and the bounded size.
        const ContainerPrepValues values = check_container_prep({ss(d_->path->text()), ss(d_->size->text())});
        // The script takes text, so the whole number of gigabytes is written out in digits: 20
        // becomes "20".
        const VhdScriptArgs args{values.vhd_path.string(), std::to_string(values.size_gb)};
        QPointer<ContainerPrepDialog> self(this);
        DuzezaDirurWindow* window = &window_;
        window_.run_in_background(
            t(button_key) + "...",
            [script, args](TaskControl&) { start_elevated_powershell_script(script, args, ScriptWait::finished); },
            [self, window] {
                shared_vhd_mount_cache().invalidate();
                if (!self) return;
                self->refresh_status();
                // A second look after 2.5 seconds picks up a mount state that changed after the
                // first read. The dialog is the timer's context, so closing it cancels the call.
                QTimer::singleShot(2500, self, [self] {
                    if (self) self->refresh_status();
                });
                Dialogs::instance().information(self, window->text()("container_prep"),
                                                window->text()("container_command_started"));
            },
            [self, window](const TaskError& error) {
                // A script that failed may still have changed something before it ended, so the
                // cached state is dropped here as well.
                shared_vhd_mount_cache().invalidate();
                if (self) Dialogs::instance().critical(self, window->text()("container_prep"), error.text);
            });
    });
}

}  // namespace marvolane
