#pragma once
// The health check and the central management dialog. Both ask the runtime check afresh; the
// health check walks the vault on the busy runner (progress and Stop under the dashboard), the
// central management dialog reads the store on the window's reader. Neither is modal.
#include <QObject>
#include <QPointer>

#include "flows/management.h"
#include "window/window_area.h"

class QDialog;
class QLabel;
class QTextEdit;

namespace marvolane {

class DashboardView;
class DuzezaDirurWindow;
struct TaskError;

class HealthView : public QObject, public WindowArea {
    Q_OBJECT
public:
    HealthView(DuzezaDirurWindow& window, DashboardView& dashboard);

    void apply_language() override;

    void show_health_check();
    void open_central_management();

    // The open dialogs (tests, screenshots); null when none is open.
    QDialog* health_dialog() const { return health_dialog_; }
    QDialog* central_dialog() const { return central_dialog_; }

private:
    void present_health(const HealthInputs& inputs);
    void present_central(const ManagementData& data);
    QDialog* make_dialog(const char* object_name, const char* title_key, int width, int height);

    DuzezaDirurWindow& window_;
    DashboardView& dashboard_;
    QPointer<QDialog> health_dialog_;
    QPointer<QDialog> central_dialog_;
    std::optional<HealthInputs> health_;
    std::optional<ManagementData> central_;
};

}  // namespace marvolane
