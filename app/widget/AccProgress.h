#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AccelerateService;

// The connect control: an 80 x 80 ring with a picture and a short text for one line kind. It follows the
// ring's value and the connection service; while connected a click disconnects.
class AccProgress : public QWidget
{
    Q_OBJECT

public:
    struct Look
    {
        QString text;
        QString picture;
        QRgb color;
        bool clickable;
        qreal progress;

        friend bool operator==(const Look&, const Look&) = default;
    };

    // What the control shows for ring value `value`, whether the connected line is of its kind, the
    // pointer over it, the connected seconds and whether a line is coming up (connecting or connected):
    // a ring running back after a failure says it is disconnecting, never connecting.
    static Look lookFor(qreal value, bool ownKind, bool hovered, qint64 seconds, bool comingUp = true);

    AccProgress(AccelerateService& service, int kind, std::function<void()> onClick, QWidget* parent = nullptr);

    Look look() const;
    bool isHovered() const { return hovered; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setHovered(bool over);
    void refresh();
    // The ring and its picture for a look, drawn again only when they change (the connected time's
    // tick changes only the text under them).
    const QPixmap& ringFor(const Look& look);

    AccelerateService& service;
    int kind;
    std::function<void()> onClick;
    bool hovered = false;
    // What was last asked to be drawn: a tick that changes nothing on it (the other line's control, or
    // the ring at rest) does not repaint it.
    std::optional<Look> shown;
    QPixmap ring;
    std::optional<std::pair<qreal, QString>> ringDrawn;
};
