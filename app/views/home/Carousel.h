#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QWidget>

class ApiClient;
class HomeController;

// The pane's carousel: the home controller's pictures, 160 x 80 with rounded corners, one at a time.
// It moves on every 2 seconds with a 300 ms slide and wraps; any interaction stops that. A click opens
// the picture's link as the service gave it.
class Carousel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int advanceMs = 2000;
    static constexpr int slideMs = 300;
    // The slide's frame pace: 27 a second. Each frame is a wake-up, a paint and a flush to the display, so a
    // slide costs what its frames cost; at this pace the ease fits in six shown steps (below) and no step
    // moves farther than at 30 a second (47 pixels in the middle).
    static constexpr int slideFrameMs = 37;
    // A step is shown only when the pictures move by at least this many pixels (logical, so that a sharper
    // screen does not add frames), and closer to the end than this they are shown in place: the ease's
    // first and last pixel would each cost a frame that shows nothing one can see. The slide wakes only for
    // the steps it shows: six a slide, the first of them at the advance itself.
    static constexpr int slideStepPixels = 3;

    Carousel(HomeController& home, ApiClient& api, QWidget* parent = nullptr);

    int current() const { return index; }
    bool isAdvancing() const { return advance.isActive(); }
    bool isSliding() const { return !slideFrames.isEmpty(); }
    int pictureCount() const { return static_cast<int>(pictures.size()); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    HomeController& home;
    ApiClient& api;
    void reload();
    void next();
    // The slide's shown steps: each one's time into the slide (ms) and shift (device pixels), the last at the
    // whole width.
    struct SlideFrame
    {
        int atMs;
        int pixels;
    };
    QList<SlideFrame> planSlide() const;
    // Shows the slide's next step and waits for the one after it; after the last, the slide is over.
    void showSlideFrame();
    // The slide is over (or cut short): the next picture is the current one.
    void endSlide();
    // The pane's white outside the rounded corners, transparent inside, made once for the shown size.
    const QImage& corners();
    // How far the slide has moved the pictures (the shown step's shift), 0 between slides.
    qreal slideShift() const;

    QNetworkAccessManager network;
    QList<QImage> pictures;
    QImage cornerMask;
    int index = 0;
    // Set by an interaction, after which it never advances by itself again.
    bool stopped = false;
    QTimer advance{this};
    QList<SlideFrame> slideFrames;
    // The step on screen, -1 before the first.
    int shownStep = -1;
    QElapsedTimer slideClock;
    QTimer slideTimer{this};
};
