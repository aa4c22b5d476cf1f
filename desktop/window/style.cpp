/*
 * Supplies one Qt style sheet as a single string covering the windows, cards, inputs, buttons,
 * notices and tabs. Rules reach widgets in three ways: by class, by object name after a hash sign,
 * and by the dynamic properties styleName and level. Those names are a contract with the code that
 * builds the widgets, and Qt gives no error when a name matches nothing, so a renamed widget just
 * falls back to the general rules.
 */
#include "window/style.h"

namespace marvolane {

// Takes no input and returns the same text on each call; it has no effect until a caller sets it
// on a widget or the application. Qt evaluates property selectors when a widget is polished, so
// changing styleName or level on a widget already shown needs a fresh polish before the new
// colours appear.
QString window_style_sheet() {
    // Where two selectors are equally specific, the later rule wins, so order matters. A disabled
    // SecondaryButton matches both QPushButton:disabled and its styleName rule; the latter comes
    // later and would keep #e4f1ef, so a separate disabled rule sets #eef1ef. A new button variant
    // needs the same. A notice level other than info or critical gets the shared padding and
    // corners but no background or border. The combo box arrow comes from a Qt resource path, so
    // that image must be built into the program.
    return QStringLiteral(R"(
QWidget { font-size: 10pt; color: #2f2a24; }
QMainWindow, #WindowRoot, QDialog, #SetupRoot { background: #f7f1e8; }
QScrollArea { background: #f7f1e8; }
QMenuBar { background: #efe6d8; }
QMenuBar::item:selected { background: #e2d4bf; }
QMenu { background: #fffaf2; border: 1px solid #e0d2bd; }
QMenu::item:selected { background: #d9efec; color: #1f2a28; }

#HeroCard { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #fffaf1, stop:1 #fbe9d3);
            border: 1px solid #ead7bb; border-radius: 14px; }
#HeroTitle { font-size: 19pt; font-weight: 700; color: #2b2118; }
#HeroSubtitle { color: #6d5d4b; font-size: 10.5pt; }
QLabel[styleName="HeroHint"], #HeroHint { color: #76685a; }
QLabel[styleName="AccentBadge"], #AccentBadge { background: #f7d8b5; color: #8a4511; border-radius: 9px;
    padding: 3px 10px; font-weight: 600; }
QLabel[styleName="SoftBadge"], #SoftBadge { background: #e4f1ef; color: #1d5f58; border-radius: 9px;
    padding: 3px 10px; }
#StatCard { background: #fffdf9; border: 1px solid #ecdcc4; border-radius: 12px; }
QLabel[styleName="StatValue"] { font-size: 17pt; font-weight: 700; color: #0f766e; }
#StatLabel { color: #7a6a57; font-size: 9pt; }

#AuthCard, #VaultCard, #ActionCard, #PaneCard, #SetupCard, #RequirementsCard {
    background: #fffdf9; border: 1px solid #ecdcc4; border-radius: 12px; }
#AuthSideCard, #SetupSideCard { background: #163f3b; border-radius: 12px; }
#AuthShield, #SetupSide { color: #e8f6f3; font-weight: 600; font-size: 10.5pt; }
#AuthShieldNote { color: #b9dcd6; font-size: 9pt; }
#AuthTitle, #SetupTitle { font-size: 13pt; font-weight: 700; color: #2b2118; }
#AuthGroup { color: #a35a1d; font-weight: 600; }
#CardTitle { font-size: 11pt; font-weight: 700; color: #3a2f25; }
QLabel[styleName="FieldLabel"] { color: #5c4f42; font-weight: 600; }
QLabel[styleName="SessionState"] { color: #0f766e; font-weight: 600; }
QLabel[styleName="QuickName"] { font-weight: 700; color: #2b2118; }
#QuickCard { background: #fbf4ea; border: 1px solid #efdfc8; border-radius: 10px; }

QLineEdit, QComboBox { background: #ffffff; border: 1px solid #d9c8b0; border-radius: 8px;
    padding: 5px 8px; min-height: 20px; selection-background-color: #0f766e; }
QLineEdit:focus, QComboBox:focus { border: 2px solid #0f766e; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 26px;
    border: none; border-left: 1px solid #eadbc6; }
QComboBox::down-arrow { image: url(:/marvolane/arrow-down.png); width: 12px; height: 8px; }
QComboBox QAbstractItemView { background: #fffdf9; border: 1px solid #d9c8b0; selection-background-color: #d9efec;
    selection-color: #1f2a28; }
QLineEdit:read-only { background: #f4ede3; color: #6d5d4b; }

QPushButton { background: #0f766e; color: #ffffff; border: none; border-radius: 9px; padding: 7px 14px;
    font-weight: 600; }
QPushButton:hover { background: #0d655e; }
QPushButton:focus { border: 2px solid #f08a24; }
QPushButton:disabled { background: #c9d8d5; color: #f4f7f6; }
QPushButton[styleName="SecondaryButton"], QPushButton[styleName="QuickButton"] { background: #e4f1ef;
    color: #0f5f58; }
QPushButton[styleName="SecondaryButton"]:disabled, QPushButton[styleName="QuickButton"]:disabled {
    background: #eef1ef; color: #a9b5b2; }
QPushButton[styleName="DangerButton"] { background: #d9621c; }
QPushButton[styleName="DangerButton"]:hover { background: #bf5315; }
QPushButton[styleName="DangerButton"]:disabled { background: #efc6aa; }

QLabel[styleName="StatusLabel"] { color: #4b3f33; padding: 2px 0px; border-top: 1px solid #f1e6d6; }
QLabel[styleName="NoticeLabel"] { border-radius: 9px; padding: 8px 12px; font-weight: 600; }
QLabel[styleName="NoticeLabel"][level="info"] { background: #dff3e4; color: #1f6b35; border: 1px solid #b8e2c3; }
QLabel[styleName="NoticeLabel"][level="critical"] { background: #fbe1dc; color: #9b2c1c; border: 1px solid #f0b9ad; }

QListWidget, QTextEdit { background: #ffffff; border: 1px solid #e3d3bc; border-radius: 8px; }
QListWidget::item:selected { background: #d9efec; color: #1f2a28; }
QTabWidget::pane { border: 1px solid #e3d3bc; border-radius: 8px; background: #fffdf9; top: -1px; }
QTabBar::tab { background: #efe6d8; padding: 6px 10px; border-top-left-radius: 8px; border-top-right-radius: 8px;
    margin-right: 2px; color: #5c4f42; }
QTabBar::tab:selected { background: #fffdf9; color: #0f766e; font-weight: 600; }
QSplitter::handle { background: #f7f1e8; width: 8px; }
QCheckBox { spacing: 6px; }
)");
}

}  // namespace marvolane
