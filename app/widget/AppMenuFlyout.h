#pragma once

#include <QFrame>
#include <QList>
#include <QPropertyAnimation>
#include <QString>

#include <functional>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

// One menu entry: the line it shows, the label that search compares, and what choosing it does.
struct AppMenuFlyoutItem
{
    QString content;
    QString label;
    std::function<void()> onTap;
};

// The menu panel: an optional search box over the entries whose label contains the search text.
// Shown as a popup: a click outside or Escape closes it; closing fades it out.
class AppMenuFlyout : public QFrame
{
    Q_OBJECT

public:
    static constexpr int defaultWidth = 162;
    static constexpr int maxHeight = 400;

    AppMenuFlyout(QList<AppMenuFlyoutItem> items, bool showSearch, QString searchHint, int width,
                  QWidget* parent = nullptr);

    // The entries that match a search text: `label` contains it, letter case as written; empty matches all.
    static QList<int> matching(const QList<AppMenuFlyoutItem>& items, const QString& searchText);

    const QString& searchText() const { return search; }
    void setSearchInput(const QString& text);
    QStringList shownContents() const;
    bool showsEmptyNote() const;
    QLineEdit* searchBox() const { return searchField; }

    // Shows it with its top-left at `position`, sliding in from above (or from below when `fromBelow`).
    void popUp(QPoint position, bool fromBelow);
    // Chooses the shown entry at `row`: the menu closes first, then the entry's action runs.
    void choose(int row);

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void rebuildList();
    int panelHeight() const;

    QList<AppMenuFlyoutItem> items;
    QList<int> shown;
    QString search;
    QWidget* panel;
    QLineEdit* searchField = nullptr;
    QScrollArea* scroll;
    QWidget* listHost;
    QVBoxLayout* listLayout;
    QPropertyAnimation slide;
    QPropertyAnimation fade;
    bool fading = false;
    bool done = false;
};
