#include "gui/accessiblewidgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QProgressBar>
#include <QTextDocumentFragment>

#include <mutex>

namespace {

// An alert, read by its name (the status line's words, without markup).
class AccessibleStatus : public QAccessibleWidget {
public:
    explicit AccessibleStatus(QWidget *label) : QAccessibleWidget(label, QAccessible::AlertMessage)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QTextDocumentFragment::fromHtml(static_cast<QLabel *>(widget())->text())
                .toPlainText()
                .simplified();
        return QAccessibleWidget::text(kind);
    }
};

// A progress bar without a value to set: its caption is its name, its percentage its value text.
class AccessibleProgress : public QAccessibleWidget {
public:
    explicit AccessibleProgress(QWidget *bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) { }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) {
            const auto *bar = static_cast<QProgressBar *>(widget());
            const int span = bar->maximum() - bar->minimum();
            const int percent = span > 0 ? (bar->value() - bar->minimum()) * 100 / span : 0;
            return bar->isHidden() ? QString() : QStringLiteral("%1%").arg(percent);
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *interface_for(const QString &class_name, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (class_name == QLatin1String("ProgressBar"))
        return new AccessibleProgress(widget);
    if (class_name == QLatin1String("QLabel")
        && object->objectName() == QLatin1String("statusLabel"))
        return new AccessibleStatus(widget);
    return nullptr;
}

} // namespace

void install_accessible_widgets()
{
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(&interface_for); });
}

void announce_status(QWidget *status_label)
{
    if (!status_label->isVisible())
        return;
    // The AT-SPI bridge forwards no alert event, but an alert that comes into view is read out.
    QAccessibleEvent shown(status_label, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
    QAccessibleEvent alert(status_label, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}
