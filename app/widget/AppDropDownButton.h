#pragma once

#include "AppMenuFlyout.h"

#include <QAbstractButton>
#include <QPointer>
#include <QVariantAnimation>

// A closed face (the chosen entry's text or a placeholder, and a down arrow) that opens its menu
// under itself, or above when it does not fit below.
class AppDropDownButton : public QAbstractButton
{
    Q_OBJECT

public:
    enum class Placement
    {
        below,
        above,
    };

    struct Options
    {
        bool disabled = false;
        bool showSearch = false;
        QString searchHint;
        int menuWidth = 0; // 0: the default, 162
    };

    AppDropDownButton(QString title, QList<AppMenuFlyoutItem> items, Options options, QWidget* parent = nullptr);

    // Where a menu goes for a face: below, centred, when it fits in `available`; else above when it
    // fits there; else below all the same.
    static QPair<QPoint, Placement> place(const QRect& face, const QSize& menu, const QRect& available);

    // New face text, entries and enabled state (a view that follows its data); an open menu keeps its entries.
    // A `hint` face is a placeholder, drawn in the grey hint colour.
    void setEntries(QString title, QList<AppMenuFlyoutItem> items, bool disabled, bool hint = false);
    const QString& faceText() const { return title; }
    bool showsHint() const { return hinted; }
    int entryCount() const { return static_cast<int>(items.size()); }

    void open();
    bool isMenuOpen() const { return menu != nullptr; }
    AppMenuFlyout* openMenu() const { return menu; }
    int menuWidth() const { return options.menuWidth > 0 ? options.menuWidth : AppMenuFlyout::defaultWidth; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where the face's text goes, and the text cut to it; a cut face has the whole text as its tooltip.
    QRect textArea() const;
    QString shownTitle() const;
    void updateToolTip();

    QString title;
    bool hinted = false;
    QList<AppMenuFlyoutItem> items;
    Options options;
    QPointer<AppMenuFlyout> menu;
    QVariantAnimation nudge;
};
