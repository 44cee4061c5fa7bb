#pragma once

#include <QImage>
#include <QList>
#include <QNetworkAccessManager>
#include <QTimeLine>
#include <QTimer>
#include <QWidget>

// The pane's carousel: the home controller's pictures, 160 x 80 with rounded corners, one at a time.
// It moves on every 2 seconds with a 300 ms slide and wraps; any interaction stops that. A click opens
// the picture's link as the service gave it.
class Carousel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int advanceMs = 2000;
    static constexpr int slideMs = 300;
    // The slide's frame pace: 30 a second, nine steps a slide (seven of them painted, below). Each frame is
    // a paint and a flush to the display, so a slide costs what its frames cost.
    static constexpr int slideFrameMs = 33;
    // A frame is painted only when the pictures move by at least this many device pixels, and closer to the
    // end than this they are shown in place: the ease's first and last pixel would each cost a frame that shows
    // nothing one can see. Seven frames a slide.
    static constexpr int slideStepPixels = 3;

    explicit Carousel(QWidget* parent = nullptr);

    int current() const { return index; }
    bool isAdvancing() const { return advance.isActive(); }
    int pictureCount() const { return static_cast<int>(pictures.size()); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reload();
    void next();
    // The pane's white outside the rounded corners, transparent inside, made once for the shown size.
    const QImage& corners();
    // How far the slide has moved the pictures, in whole device pixels; the whole width once they are
    // within a step of it.
    qreal slideShift() const;

    QNetworkAccessManager network;
    QList<QImage> pictures;
    QImage cornerMask;
    qreal shownShift = 0;
    int index = 0;
    // Set by an interaction, after which it never advances by itself again.
    bool stopped = false;
    QTimer advance;
    QTimeLine slide{slideMs};
};
