/*
 * Builds the widget tree, menu bar and actions of a QMainWindow and later fills in the translated
 * texts. build_window_layout hands back a WindowWidgets of plain pointers while Qt's parent-child
 * tree owns the widgets, so those pointers are valid only as long as the window's contents. Text
 * keys tie the steps together: they serve as object names and map keys at build time, and
 * apply_layout_texts looks the texts up by them. It needs the struct that the build returned, and
 * can run again whenever the language changes. The two static key lists feed both the real menus
 * and window_action_menus, so the two agree.
 */
#include "window/window_layout.h"

#include <QAction>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <vector>

#include "window/action_states.h"
#include "window/ui_text.h"

namespace marvolane {

namespace {

// One top-level menu. The menu key serves as the QMenu's object name, as its key in
// WindowWidgets::menus and as the text key of its title.
struct MenuSpec {
    const char* menu;
    // Action keys in the order they appear in the menu. A key belongs in one place only, here or
    // in unplaced_actions: a second entry would make a second QAction, and WindowWidgets::actions
    // would keep just the later one, leaving the other without text.
    std::vector<const char*> placed;
};

// Menus in order; the keys after them exist as actions but sit in no menu.
const std::vector<MenuSpec>& menu_specs() {
    // Built once and kept for the life of the program, so callers can hold references to it. The
    // entries point at string literals, which need no owner.
    static const std::vector<MenuSpec> specs = {
        {"menu_file",
         {"import_files", "delete_file", "bulk_delete", "share_file", "share_packages", "secure_search", "refresh",
          "check_updates", "backup_wizard", "restore_backup", "secure_notes", "password_vault", "scan_import_wizard"}},
        {"menu_admin",
         {"policy_settings", "production_mode", "container_prep", "panic_lock", "central_management",
          "auto_lock_settings", "recovery_wizard", "compliance_report"}},
        {"menu_help", {"getting_started", "language"}},
    };
    return specs;
}

// Keys of actions that build_window_layout attaches to the window itself, invisible, instead of to
// a menu. They are still found in WindowWidgets::actions and still get their texts. Moving a key
// into a menu means removing it here as well.
const std::vector<const char*>& unplaced_actions() {
    static const std::vector<const char*> keys = {"settings_export", "import_settings", "mail_title",
                                                  "device_trust",    "trusted_recipients", "file_policy_rules",
                                                  "background_mode", "health_check",       "log_viewer",
                                                  "diagnostics_export"};
    return keys;
}

// Object names given here may be a style role such as "CardTitle" or "HeroHint", which several
// labels share, so looking a label up by name is not unique. Wrapping is on by default; callers
// turn it off for one-line titles and badges.
QLabel* make_label(const char* object_name, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    label->setWordWrap(true);
    return label;
}

// A label whose text is a state (status, counters, badges): screen readers read its text, and its
// description names it.
QLabel* make_state_label(const char* key, const char* style_name, QWidget* parent = nullptr) {
    // Unlike make_label, the object name is the label's own key, so the style role has to travel
    // separately in the "styleName" property. apply_layout_texts touches none of these labels: a
    // language change leaves their text as it was until whoever sets the state writes it again.
    auto* label = new QLabel(parent);
    label->setObjectName(key);
    label->setProperty("styleName", style_name);
    label->setAccessibleDescription(key);
    label->setProperty("state_label", true);
    label->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    // Must come after setTextInteractionFlags, because QLabel changes its focus policy when text
    // becomes selectable. In the other order the label could take the focus by click.
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// Makes a label and its input as a pair. The field is returned and the label comes back through
// the reference argument, whose earlier value is overwritten. Neither is put into a layout; the
// caller does that.
QLineEdit* make_field(const char* key, QLabel*& label, QWidget* parent) {
    // The joined name is a temporary, which is fine because QObject keeps its own QString copy.
    // For "password" the label is named "password_label".
    label = make_label((std::string(key) + "_label").c_str(), parent);
    label->setProperty("styleName", "FieldLabel");
    label->setWordWrap(false);
    auto* field = new QLineEdit(parent);
    field->setObjectName(key);
    field->setProperty("styleName", "AuthInput");
    // With a buddy set, a mnemonic in the label's text moves the focus to the field.
    label->setBuddy(field);
    return field;
}

// The style name becomes the object name, so cards of one kind, such as the "PaneCard" frames,
// share it. Reach a card through a kept pointer, not by name.
QWidget* card(const char* style_name, QWidget* parent = nullptr) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(style_name);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

// The key becomes the object name; the visible text stays empty until apply_layout_texts runs.
QPushButton* make_button(const char* key, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(key);
    button->setMinimumHeight(30);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

const std::map<std::string, std::string>& window_action_menus() {
    // Filled on the first call by the lambda and constant afterwards. The unplaced keys are
    // written last, so they would win over a menu entry with the same key.
    static const std::map<std::string, std::string> menus = [] {
        std::map<std::string, std::string> m;
        for (const auto& spec : menu_specs())
            for (const char* key : spec.placed) m[key] = spec.menu;
        for (const char* key : unplaced_actions()) m[key] = "";
        return m;
    }();
    return menus;
}

// Call it once per window: a second call would replace the central widget but append the same
// menus to the existing menu bar again. Menu and tab titles show raw keys, and buttons show
// nothing, until apply_layout_texts has run. preview_pdf is not made here and is still null on
// return.
WindowWidgets build_window_layout(QMainWindow* window) {
    WindowWidgets w;
    auto* scroll = new QScrollArea(window);
    scroll->setObjectName("MainScroll");
    // Lets the root widget grow with the window; once the window is smaller than the root's
    // minimum size, scroll bars appear instead of squeezed panes.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* root = new QWidget(scroll);
    root->setObjectName("WindowRoot");
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(18, 10, 18, 12);
    outer->setSpacing(8);

    // ---- header: title, badges, stat cards ----
    auto* hero = card("HeroCard", root);
    auto* hero_row = new QHBoxLayout(hero);
    hero_row->setContentsMargins(20, 10, 20, 10);
    hero_row->setSpacing(18);
    auto* hero_text = new QVBoxLayout();
    hero_text->setSpacing(4);
    w.title = make_label("HeroTitle", hero);
    w.title->setWordWrap(false);
    w.subtitle = make_label("HeroSubtitle", hero);
    auto* badges = new QHBoxLayout();
    badges->setSpacing(8);
    w.owner_badge = make_state_label("owner_badge", "AccentBadge", hero);
    w.runtime_note = make_state_label("runtime_note", "SoftBadge", hero);
    w.zero_knowledge_badge = make_state_label("zero_knowledge_badge", "SoftBadge", hero);
    for (QLabel* badge : {w.owner_badge, w.runtime_note, w.zero_knowledge_badge}) badges->addWidget(badge);
    // The stretch takes the spare width, so the badges stay packed at the left.
    badges->addStretch(1);
    hero_text->addWidget(w.title);
    hero_text->addWidget(w.subtitle);
    hero_text->addLayout(badges);
    hero_row->addLayout(hero_text, 1);
    for (const char* key : {"files", "paused", "corrupted"}) {
        StatCard stat;
        stat.card = card("StatCard", hero);
        stat.card->setMinimumWidth(132);
        auto* stat_layout = new QVBoxLayout(stat.card);
        stat_layout->setContentsMargins(14, 8, 14, 8);
        stat_layout->setSpacing(0);
        // Gives the value label a name of its own, for example "stat_files", which cannot clash
        // with the plain key.
        const std::string value_key = std::string("stat_") + key;
        stat.value = make_state_label(value_key.c_str(), "StatValue", stat.card);
        // Placeholder shown until a real count is written, so that an unread value does not look
        // like zero.
        stat.value->setText("--");
        stat.caption = make_label("StatLabel", stat.card);
        stat.caption->setWordWrap(false);
        stat_layout->addWidget(stat.value);
        stat_layout->addWidget(stat.caption);
        // The captions reuse existing text keys: "files" shows vault_files, "paused" shows
        // jobs_tab and "corrupted" shows integrity_tab. The key is kept in the StatCard so the
        // caption can be translated again later. A new stat needs its own case here, or it falls
        // through to integrity_tab.
        stat.caption_key = std::string(key) == "files" ? "vault_files" : std::string(key) == "paused" ? "jobs_tab" : "integrity_tab";
        hero_row->addWidget(stat.card);
        w.stats[key] = stat;
    }
    outer->addWidget(hero);

    // ---- sign-in card and vault controls ----
    auto* auth_row = new QHBoxLayout();
    auth_row->setSpacing(12);
    w.auth_card = card("AuthCard", root);
    auto* auth = new QGridLayout(w.auth_card);
    auth->setContentsMargins(18, 10, 18, 10);
    auth->setHorizontalSpacing(12);
    auth->setVerticalSpacing(4);
    w.auth_title = make_label("AuthTitle", w.auth_card);
    w.auth_title->setWordWrap(false);
    w.access_control = make_label("AuthGroup", w.auth_card);
    w.access_control->setWordWrap(false);
    w.two_step_badge = make_label("AccentBadge", w.auth_card);
    w.two_step_badge->setWordWrap(false);
    w.auth_flow_badge = make_label("SoftBadge", w.auth_card);
    w.auth_flow_badge->setWordWrap(false);
    auto* auth_head = new QHBoxLayout();
    auth_head->setSpacing(8);
    auth_head->addWidget(w.auth_title);
    auth_head->addWidget(w.access_control);
    auth_head->addStretch(1);
    auth_head->addWidget(w.two_step_badge);
    auth_head->addWidget(w.auth_flow_badge);
    // The grid has four columns: heading, note and button row span all of them, while row 2 holds
    // label, field, label, field.
    auth->addLayout(auth_head, 0, 0, 1, 4);
    w.auth_note = make_label("HeroHint", w.auth_card);
    auth->addWidget(w.auth_note, 1, 0, 1, 4);
    w.email = make_field("owner_email", w.email_label, w.auth_card);
    w.password = make_field("password", w.password_label, w.auth_card);
    w.password->setEchoMode(QLineEdit::Password);
    auth->addWidget(w.email_label, 2, 0);
    auth->addWidget(w.email, 2, 1);
    auth->addWidget(w.password_label, 2, 2);
    auth->addWidget(w.password, 2, 3);
    w.sign_in = make_button("sign_in", w.auth_card);
    w.sign_in->setDefault(true);
    w.recovery = make_button("recovery", w.auth_card);
    w.recovery->setProperty("styleName", "SecondaryButton");
    w.session_state = make_state_label("session_state", "SessionState", w.auth_card);
    auto* auth_buttons = new QHBoxLayout();
    auth_buttons->setSpacing(8);
    auth_buttons->addWidget(w.session_state, 1);
    auth_buttons->addWidget(w.recovery);
    auth_buttons->addWidget(w.sign_in);
    auth->addLayout(auth_buttons, 3, 0, 1, 4);
    // Only the field columns 1 and 3 stretch, so e-mail and password share the spare width equally
    // and their labels keep their natural size.
    auth->setColumnStretch(1, 1);
    auth->setColumnStretch(3, 1);
    // The row's three cards are stretched 3 : 1 : 2 for sign-in, side note and vault controls. The
    // side card is also held between 190 and 260 pixels, so on a wide window the other two take
    // what it cannot use.
    auth_row->addWidget(w.auth_card, 3);

    auto* side = card("AuthSideCard", root);
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(16, 12, 16, 12);
    w.auth_shield = make_label("AuthShield", side);
    w.security_note = make_label("AuthShieldNote", side);
    side_layout->addWidget(w.auth_shield);
    side_layout->addSpacing(6);
    side_layout->addWidget(w.security_note);
    side_layout->addStretch(1);
    side->setMinimumWidth(190);
    side->setMaximumWidth(260);
    auth_row->addWidget(side, 1);

    auto* controls = card("VaultCard", root);
    auto* control_grid = new QGridLayout(controls);
    control_grid->setContentsMargins(18, 10, 18, 10);
    control_grid->setHorizontalSpacing(10);
    control_grid->setVerticalSpacing(6);
    w.vault_controls = make_label("CardTitle", controls);
    w.vault_controls->setWordWrap(false);
    control_grid->addWidget(w.vault_controls, 0, 0, 1, 2);
    w.vault_password = make_field("vault_password", w.vault_password_label, controls);
    w.vault_password->setEchoMode(QLineEdit::Password);
    w.algorithm = make_field("algorithm", w.algorithm_label, controls);
    w.algorithm->setText("HYBRID");
    // Read-only rather than disabled, so the text can still be selected and copied.
    // apply_layout_texts translates the label and tool tip but leaves this value alone.
    w.algorithm->setReadOnly(true);
    w.watermark = make_field("watermark", w.watermark_label, controls);
    control_grid->addWidget(w.vault_password_label, 1, 0);
    control_grid->addWidget(w.vault_password, 1, 1);
    control_grid->addWidget(w.algorithm_label, 2, 0);
    control_grid->addWidget(w.algorithm, 2, 1);
    control_grid->addWidget(w.watermark_label, 3, 0);
    control_grid->addWidget(w.watermark, 3, 1);
    control_grid->setColumnStretch(1, 1);
    auth_row->addWidget(controls, 2);
    outer->addLayout(auth_row);

    // ---- main actions, status line, notice banner ----
    auto* actions = card("ActionCard", root);
    auto* action_layout = new QVBoxLayout(actions);
    action_layout->setContentsMargins(18, 8, 18, 6);
    action_layout->setSpacing(6);
    w.quick_actions = make_label("CardTitle", actions);
    w.quick_actions->setWordWrap(false);
    action_layout->addWidget(w.quick_actions);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    int index = 0;
    // The order of main_action_keys fixes the place in the grid, five to a row: index 7 lands in
    // row 1, column 2. The map filled here sorts by key, so code that needs the visible order must
    // walk main_action_keys again, as the tab order below does.
    for (const auto& key : main_action_keys()) {
        QPushButton* button = make_button(key.c_str(), actions);
        if (key == "panic_lock") button->setProperty("styleName", "DangerButton");
        grid->addWidget(button, index / 5, index % 5);
        w.main_buttons[key] = button;
        ++index;
    }
    action_layout->addLayout(grid);
    w.status = make_state_label("status", "StatusLabel", actions);
    action_layout->addWidget(w.status);
    outer->addWidget(actions);

    w.notice = make_state_label("notice", "NoticeLabel", root);
    w.notice->setWordWrap(true);
    // Hidden widgets take no room in the layout, so the panes move up until a notice is shown.
    w.notice->hide();
    outer->addWidget(w.notice);

    // ---- three panes ----
    w.splitter = new QSplitter(Qt::Horizontal, root);
    w.splitter->setObjectName("MainSplitter");
    // Stops a pane from being dragged down to nothing, where its contents would seem to have
    // vanished.
    w.splitter->setChildrenCollapsible(false);
    w.splitter->setMinimumHeight(420);

    auto* left = card("PaneCard", w.splitter);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(14, 12, 14, 12);
    w.files_title = make_label("CardTitle", left);
    w.files_title->setWordWrap(false);
    QLabel* filter_label = nullptr;
    w.filter = make_field("filter_files", filter_label, left);
    // make_field always makes a label, but this one is in no layout. Left visible, it would sit at
    // the pane's top left corner over the other widgets. The placeholder and the accessible name
    // set in apply_layout_texts do its job.
    filter_label->hide();
    w.file_list = new QListWidget(left);
    w.file_list->setObjectName("vault_files");
    w.file_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The list builds no menu itself; it emits customContextMenuRequested, and whoever connects to
    // that signal shows one.
    w.file_list->setContextMenuPolicy(Qt::CustomContextMenu);
    w.drag_hint = make_label("HeroHint", left);
    left_layout->addWidget(w.files_title);
    left_layout->addWidget(w.filter);
    left_layout->addWidget(w.file_list, 1);
    left_layout->addWidget(w.drag_hint);

    auto* middle = card("PaneCard", w.splitter);
    auto* middle_layout = new QVBoxLayout(middle);
    middle_layout->setContentsMargins(14, 12, 14, 12);
    w.preview_title = make_label("CardTitle", middle);
    w.preview_title->setWordWrap(false);
    w.preview_info = make_state_label("preview_info", "HeroHint", middle);
    w.preview_info->setWordWrap(true);
    auto* quick = card("QuickCard", middle);
    auto* quick_layout = new QVBoxLayout(quick);
    quick_layout->setContentsMargins(12, 8, 12, 8);
    quick_layout->setSpacing(4);
    w.quick_card_title = make_label("CardTitle", quick);
    w.quick_card_title->setWordWrap(false);
    w.selected_file = make_state_label("selected_file_label", "QuickName", quick);
    w.extension_badge = make_state_label("extension_badge_label", "SoftBadge", quick);
    w.risk_status = make_state_label("risk_status_label", "SoftBadge", quick);
    w.open_session = make_state_label("open_session_label", "SoftBadge", quick);
    auto* quick_badges = new QHBoxLayout();
    quick_badges->setSpacing(6);
    for (QLabel* badge : {w.extension_badge, w.risk_status, w.open_session}) quick_badges->addWidget(badge);
    quick_badges->addStretch(1);
    auto* quick_grid = new QGridLayout();
    quick_grid->setSpacing(6);
    // Restarts the counter used for the main buttons. This grid has three columns, so index 4
    // lands in row 1, column 1.
    index = 0;
    for (const auto& key : quick_action_keys()) {
        QPushButton* button = make_button(key.c_str(), quick);
        button->setProperty("styleName", "QuickButton");
        quick_grid->addWidget(button, index / 3, index % 3);
        w.quick_buttons[key] = button;
        ++index;
    }
    quick_layout->addWidget(w.quick_card_title);
    quick_layout->addWidget(w.selected_file);
    quick_layout->addLayout(quick_badges);
    quick_layout->addLayout(quick_grid);
    w.preview_text = new QTextEdit(middle);
    w.preview_text->setObjectName("secure_preview");
    w.preview_text->setReadOnly(true);
    w.preview_image = make_label("image_preview", middle);
    w.preview_image->setAlignment(Qt::AlignCenter);
    w.preview_image->setMinimumHeight(80);
    // Text and image previews have the same stretch in the same column. Whoever switches between
    // them must hide one and show the other, or they split the space.
    w.preview_image->hide();
    middle_layout->addWidget(w.preview_title);
    middle_layout->addWidget(w.preview_info);
    middle_layout->addWidget(quick);
    middle_layout->addWidget(w.preview_text, 1);
    middle_layout->addWidget(w.preview_image, 1);

    w.tabs = new QTabWidget(w.splitter);
    w.tabs->setObjectName("RightTabs");
    for (const char* key : {"integrity_tab", "jobs_tab", "file_info_tab", "audit_tab", "central_management"}) {
        auto* page = new QWidget(w.tabs);
        // The "_page" ending matters: apply_layout_texts cuts exactly these five characters off to
        // get the key back. A new tab must follow this naming and be added to tab_titles there as
        // well.
        page->setObjectName(QString(key) + "_page");
        auto* page_layout = new QVBoxLayout(page);
        page_layout->setContentsMargins(8, 8, 8, 8);
        auto* text = new QTextEdit(page);
        text->setObjectName(QString(key) + "_text");
        text->setReadOnly(true);
        page_layout->addWidget(text);
        w.tabs->addTab(page, key);
        w.tab_pages[key] = page;
        w.tab_texts[key] = text;
    }
    // The order of these calls sets the panes from left to right, and the sizes below follow the
    // same order. The numbers act as proportions: the middle pane gets 520 of 1240, about 42
    // percent.
    w.splitter->addWidget(left);
    w.splitter->addWidget(middle);
    w.splitter->addWidget(w.tabs);
    w.splitter->setSizes({330, 520, 390});
    outer->addWidget(w.splitter, 1);

    // Done after the root has its layout, as QScrollArea requires for the contents to show. The
    // scroll area then owns the root, and the window owns the scroll area.
    scroll->setWidget(root);
    window->setCentralWidget(scroll);

    // ---- menus and actions ----
    QMenuBar* bar = window->menuBar();
    for (const auto& spec : menu_specs()) {
        QMenu* menu = bar->addMenu(spec.menu);
        menu->setObjectName(spec.menu);
        w.menus[spec.menu] = menu;
        for (const char* key : spec.placed) {
            // The window is the parent, not the menu, so the action lives as long as the window.
            auto* action = new QAction(window);
            action->setObjectName(key);
            menu->addAction(action);
            w.actions[key] = action;
        }
    }
    for (const char* key : unplaced_actions()) {
        auto* action = new QAction(window);
        action->setObjectName(key);
        action->setVisible(false);
        window->addAction(action);
        w.actions[key] = action;
    }
    // The keys used for shortcuts must exist in the lists above. Looking up a missing key in the
    // map would insert a null pointer, and the call on it would crash, so renaming a key there
    // means renaming it here.
    w.actions["refresh"]->setShortcut(QKeySequence::Refresh);
    w.actions["panic_lock"]->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    w.actions["import_files"]->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    w.actions["secure_search"]->setShortcut(QKeySequence::Find);
    w.actions["getting_started"]->setShortcut(QKeySequence::HelpContents);

    // Keyboard order: sign-in first, then the vault controls, the actions and the panes.
    QWidget::setTabOrder(w.email, w.password);
    // Each call puts the second widget right after the first, so the chain has to be built from
    // front to back. Sign-in comes before recovery here although it stands to the right of it on
    // screen.
    QWidget::setTabOrder(w.password, w.sign_in);
    QWidget::setTabOrder(w.sign_in, w.recovery);
    QWidget::setTabOrder(w.recovery, w.vault_password);
    QWidget::setTabOrder(w.vault_password, w.watermark);
    QWidget* previous = w.watermark;
    for (const auto& key : main_action_keys()) {
        QWidget::setTabOrder(previous, w.main_buttons[key]);
        previous = w.main_buttons[key];
    }
    // previous is now the last main button, or still the watermark field if there were no main
    // actions, so the chain holds either way.
    QWidget::setTabOrder(previous, w.filter);
    QWidget::setTabOrder(w.filter, w.file_list);
    return w;
}

// Expects the widgets that build_window_layout makes; it does not check them for null. It only
// writes texts, names and tool tips, so what the owner typed into the fields stays.
void apply_layout_texts(WindowWidgets& w, const UiText& t) {
    // Sets the accessible name on the field as well, so a screen reader announces it by the same
    // text that the label shows.
    auto label_field = [&](QLabel* label, QLineEdit* field, const char* key) {
        label->setText(t(key));
        field->setAccessibleName(t(key));
        field->setToolTip(t.tooltip(key));
    };
    w.title->setText(t("app_title"));
    w.subtitle->setText(t("hero_subtitle"));
    for (auto& [key, stat] : w.stats) stat.caption->setText(t(stat.caption_key));

    w.auth_title->setText(t("auth_title"));
    w.access_control->setText(t("access_control"));
    w.two_step_badge->setText(t("two_step_access"));
    w.auth_flow_badge->setText(t("auth_flow"));
    w.auth_note->setText(t("auth_note"));
    w.auth_shield->setText(t("auth_shield"));
    w.security_note->setText(t("security_note"));
    label_field(w.email_label, w.email, "owner_email");
    w.email->setPlaceholderText("owner@example.com");
    w.email->setToolTip(t.tooltip("owner_email"));
    label_field(w.password_label, w.password, "password");
    // Replaces the tool tip that label_field has just set from the "password" key, so it must come
    // after that call. The vault password below does the same with "file_password".
    w.password->setToolTip(t.tooltip("login_password"));
    w.sign_in->setText(t("sign_in"));
    w.sign_in->setAccessibleName(t("sign_in"));
    w.recovery->setText(t("recovery"));
    w.recovery->setAccessibleName(t("recovery"));
    w.vault_controls->setText(t("vault_controls"));
    label_field(w.vault_password_label, w.vault_password, "vault_password");
    w.vault_password->setToolTip(t.tooltip("file_password"));
    label_field(w.algorithm_label, w.algorithm, "algorithm");
    label_field(w.watermark_label, w.watermark, "watermark");

    w.quick_actions->setText(t("quick_actions"));
    for (auto& [key, button] : w.main_buttons) {
        button->setText(t(key));
        button->setAccessibleName(t(key));
        button->setToolTip(t.tooltip(key));
    }
    for (auto& [key, button] : w.quick_buttons) {
        button->setText(t(key));
        button->setAccessibleName(t(key));
        button->setToolTip(t.tooltip(key));
    }
    w.files_title->setText(t("encrypted_files_section"));
    w.filter->setPlaceholderText(t("filter_files"));
    w.filter->setAccessibleName(t("filter_files"));
    w.filter->setToolTip(t.tooltip("filter_files"));
    w.file_list->setAccessibleName(t("vault_files"));
    w.drag_hint->setText(t("drag_hint"));
    w.drag_hint->setToolTip(t.tooltip("drag_hint"));
    w.preview_title->setText(t("secure_preview"));
    w.preview_text->setAccessibleName(t("secure_preview"));
    w.preview_text->setToolTip(t.tooltip("preview_panel"));
    w.preview_image->setAccessibleName(t("image_preview"));
    w.quick_card_title->setText(t("quick_actions_panel"));
    // Each title key equals its tab key today; the table allows a tab to use another text. at()
    // throws std::out_of_range for a tab that is not listed.
    static const std::map<std::string, const char*> tab_titles = {
        {"integrity_tab", "integrity_tab"}, {"jobs_tab", "jobs_tab"}, {"file_info_tab", "file_info_tab"},
        {"audit_tab", "audit_tab"}, {"central_management", "central_management"}};
    for (int i = 0; i < w.tabs->count(); ++i) {
        // Takes the key from the page itself and not from the position, so the titles stay right
        // if the tabs are reordered: "jobs_tab_page" becomes "jobs_tab".
        const std::string key = w.tabs->widget(i)->objectName().chopped(5).toStdString();
        w.tabs->setTabText(i, t(tab_titles.at(key)));
        w.tab_texts[key]->setAccessibleName(t(tab_titles.at(key)));
    }
    for (auto& [key, menu] : w.menus) menu->setTitle(t(key));
    // English names used only while the text table has no entry for these keys.
    static const std::map<std::string, std::string> fixed = {{"backup_wizard", "Backup Wizard"},
                                                             {"restore_backup", "Restore Backup"},
                                                             {"import_settings", "Import Settings"}};
    for (auto& [key, action] : w.actions) {
        auto found = fixed.find(key);
        // A translation wins over the fixed name: "backup_wizard" shows "Backup Wizard" only if
        // has_translation says there is none. Keys outside the table go straight to t. The loop
        // also covers the invisible actions.
        const QString text = found != fixed.end() && !has_translation(key) ? qs(found->second) : t(key);
        action->setText(text);
        action->setToolTip(t.tooltip(key));
    }
}

}  // namespace marvolane
