#pragma once

#include <QWidget>

#include <functional>

// Tells its content whether the pointer is over it: the content is built by `builder` for the current
// hovering state and built again on every change. Shows the hand cursor.
class HoverBox : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool hovering READ isHovering NOTIFY hoveringChanged)

public:
    using Builder = std::function<QWidget*(bool hovering)>;

    explicit HoverBox(Builder builder, QWidget* parent = nullptr);

    bool isHovering() const { return hovering; }

signals:
    void hoveringChanged(bool hovering);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovering(bool value);
    void rebuild();

    Builder builder;
    QWidget* content = nullptr;
    bool hovering = false;
};
