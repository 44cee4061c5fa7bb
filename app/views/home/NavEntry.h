#pragma once

#include <QString>
#include <QWidget>

#include <functional>

// An entry of the left pane or the user menu: a picture and a label, drawn active (active picture,
// accent label, light teal background) while the pointer is over it or while it is the selected one.
class NavEntry : public QWidget
{
    Q_OBJECT

public:
    NavEntry(QString picture, QString label, int iconSide, std::function<void()> onClick, QWidget* parent = nullptr);

    void setSelected(bool selected);
    void setLabel(const QString& label);
    bool isActive() const { return hovered || selected; }
    QString label() const { return text; }
    // The width that shows the picture and the whole label.
    int fullWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString picture;
    QString text;
    int iconSide;
    std::function<void()> onClick;
    bool hovered = false;
    bool selected = false;
};
