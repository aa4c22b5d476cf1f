#pragma once
// The widgets and menus of the vault window. build_window_layout makes them all, with object names
// equal to their text keys; apply_layout_texts puts every visible text in the current language.
#include <QString>

#include <map>
#include <string>

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QMenu;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTextEdit;
class QWidget;

namespace marvolane {

class UiText;

struct StatCard {
    QWidget* card = nullptr;
    QLabel* caption = nullptr;
    QLabel* value = nullptr;
    std::string caption_key;
};

struct WindowWidgets {
    // header
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QLabel* owner_badge = nullptr;
    QLabel* runtime_note = nullptr;
    QLabel* zero_knowledge_badge = nullptr;
    std::map<std::string, StatCard> stats;  // files, paused, corrupted
    // sign-in card
    QWidget* auth_card = nullptr;
    QLabel* auth_title = nullptr;
    QLabel* access_control = nullptr;
    QLabel* two_step_badge = nullptr;
    QLabel* auth_flow_badge = nullptr;
    QLabel* auth_note = nullptr;
    QLabel* auth_shield = nullptr;
    QLabel* security_note = nullptr;
    QLabel* email_label = nullptr;
    QLineEdit* email = nullptr;
    QLabel* password_label = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* sign_in = nullptr;
    QPushButton* recovery = nullptr;
    QLabel* session_state = nullptr;
    // vault controls
    QLabel* vault_controls = nullptr;
    QLabel* vault_password_label = nullptr;
    QLineEdit* vault_password = nullptr;
    QLabel* algorithm_label = nullptr;
    QLineEdit* algorithm = nullptr;
    QLabel* watermark_label = nullptr;
    QLineEdit* watermark = nullptr;
    // actions
    QLabel* quick_actions = nullptr;
    std::map<std::string, QPushButton*> main_buttons;
    std::map<std::string, QPushButton*> quick_buttons;
    QLabel* status = nullptr;
    QLabel* notice = nullptr;
    // panes
    QSplitter* splitter = nullptr;
    QLabel* files_title = nullptr;
    QLineEdit* filter = nullptr;
    QListWidget* file_list = nullptr;
    QLabel* drag_hint = nullptr;
    QLabel* preview_title = nullptr;
    QLabel* preview_info = nullptr;
    QLabel* quick_card_title = nullptr;
    QLabel* selected_file = nullptr;
    QLabel* extension_badge = nullptr;
    QLabel* risk_status = nullptr;
    QLabel* open_session = nullptr;
    QTextEdit* preview_text = nullptr;
    QLabel* preview_image = nullptr;
    QWidget* preview_pdf = nullptr;  // only when the PDF modules are built in
    QTabWidget* tabs = nullptr;
    std::map<std::string, QWidget*> tab_pages;  // integrity_tab, jobs_tab, file_info_tab, audit_tab, central_management
    std::map<std::string, QTextEdit*> tab_texts;
    // menus
    std::map<std::string, QMenu*> menus;
    std::map<std::string, QAction*> actions;
};

// Builds the central widget and the menu bar into `window`.
WindowWidgets build_window_layout(QMainWindow* window);
void apply_layout_texts(WindowWidgets& w, const UiText& text);
// The keys of every action made (menus and hidden ones), and the menu each sits in ("" = none).
const std::map<std::string, std::string>& window_action_menus();

}  // namespace marvolane
