#include "Carousel.h"

#include "HomeController.h"
#include "http/ApiClient.h"
#include "service/WebPages.h"
#include "widget/Pictures.h"

#include <QEasingCurve>
#include <QMouseEvent>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace
{
constexpr qint64 maxPictureBytes = 4 * 1024 * 1024;
constexpr int cornerRadius = 6;
// What shows where a picture is missing or transparent.
constexpr QRgb background = 0xFFEEF9F9;
} // namespace

Carousel::Carousel(HomeController& home, ApiClient& api, QWidget* parent) : QWidget(parent), home(home), api(api)
{
    setFixedSize(160, 80);
    setCursor(Qt::PointingHandCursor);
    // It paints all of itself (the pane's white in the corners), so a slide's frame repaints only it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    slideTimer.setSingleShot(true);
    connect(&slideTimer, &QTimer::timeout, this, &Carousel::showSlideFrame);
    connect(&advance, &QTimer::timeout, this, &Carousel::next);
    connect(&home, &HomeController::carouselsChanged, this, &Carousel::reload);
    reload();
}

// Loads every picture (http or https only, at most a few megabytes) and starts over at the first.
void Carousel::reload()
{
    const QList<CarouselItem> items = home.carousels();
    pictures = QList<QImage>(items.size());
    index = 0;
    slideTimer.stop();
    slideFrames.clear();
    setVisible(!items.isEmpty());
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QUrl address(items[i].picUrl, QUrl::StrictMode);
        if (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http"))
            continue;
        QNetworkRequest request(address);
        request.setSslConfiguration(api.tlsConfiguration());
        request.setTransferTimeout(15000);
        QNetworkReply* reply = network.get(request);
        connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
            if (received > maxPictureBytes)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply, i, count = items.size()] {
            reply->deleteLater();
            if (reply->error() == QNetworkReply::NoError && pictures.size() == count) {
                // Scaled once to the size it is shown at and laid over the background, so that the slide's
                // frames only copy opaque pixels.
                const qreal ratio = devicePixelRatioF();
                const QImage picture = Pictures::fromData(reply->readAll());
                if (!picture.isNull()) {
                    QImage shown(size() * ratio, QImage::Format_RGB32);
                    shown.fill(background);
                    QPainter(&shown).drawImage(
                        0, 0, picture.scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
                    shown.setDevicePixelRatio(ratio);
                    pictures[i] = shown;
                }
            }
            update();
        });
    }
    if (items.size() > 1 && !stopped && isVisible())
        advance.start(advanceMs);
    else
        advance.stop();
    update();
}

void Carousel::next()
{
    if (pictureCount() < 2 || isSliding())
        return;
    // Pictures that did not load draw as the background alone: between two of them nothing would move.
    if (pictures[index].isNull() && pictures[(index + 1) % pictureCount()].isNull()) {
        index = (index + 1) % pictureCount();
        return;
    }
    slideFrames = planSlide();
    shownStep = -1;
    // The ease's start up to the first shown step moves nothing one can see: that step is shown at once.
    slideClock.start();
    showSlideFrame();
}

QList<Carousel::SlideFrame> Carousel::planSlide() const
{
    const QEasingCurve ease(QEasingCurve::InOutCubic);
    const qreal ratio = devicePixelRatioF();
    // At a whole-number ratio every step is a whole number of logical pixels, so that it can move what is
    // already shown (below).
    const int grain = std::max(1, qFuzzyCompare(ratio, qreal(qRound(ratio))) ? qRound(ratio) : 1);
    const int widthPixels = qRound(width() * ratio);
    const int step = qCeil(slideStepPixels * ratio);
    QList<SlideFrame> frames;
    int shown = 0;
    for (int at = slideFrameMs; shown < widthPixels; at += slideFrameMs) {
        const int time = std::min(at, slideMs);
        int pixels = qRound(ease.valueForProgress(qreal(time) / slideMs) * widthPixels / grain) * grain;
        if (pixels > widthPixels - step)
            pixels = widthPixels;
        if (pixels == widthPixels || pixels - shown >= step) {
            frames.append({time, pixels});
            shown = pixels;
        }
    }
    return frames;
}

// A step moves what is shown by its distance (a copy within the window's buffer and on the display's side),
// so that only the strip coming in and the rows holding the corners are painted and sent to the display:
// a fifth to two fifths of the carousel instead of all of it. It is painted at once: an update would post
// an event and wake the event loop a second time.
void Carousel::showSlideFrame()
{
    const int before = shownStep >= 0 ? slideFrames[shownStep].pixels : 0;
    ++shownStep;
    const qreal ratio = devicePixelRatioF();
    const int moved = qRound((slideFrames[shownStep].pixels - before) / ratio);
    if (qFuzzyCompare(moved * ratio, qreal(slideFrames[shownStep].pixels - before))) {
        const int band = height() - 2 * cornerRadius;
        scroll(-moved, 0, QRect(0, cornerRadius, width(), band));
        repaint(QRegion(0, 0, width(), cornerRadius) + QRegion(0, cornerRadius + band, width(), cornerRadius)
                + QRegion(width() - moved, cornerRadius, moved, band));
    } else {
        repaint();
    }
    if (shownStep + 1 == slideFrames.size()) {
        // The last step showed the next picture in place: the screen is right as it is.
        endSlide();
        return;
    }
    const qint64 due = slideFrames[shownStep + 1].atMs - slideFrames.first().atMs;
    slideTimer.start(static_cast<int>(std::max<qint64>(0, due - slideClock.elapsed())));
}

// Hidden (the window minimised or covered by nothing of its own), it neither advances nor slides.
void Carousel::showEvent(QShowEvent*)
{
    if (pictureCount() > 1 && !stopped)
        advance.start(advanceMs);
}

void Carousel::hideEvent(QHideEvent*)
{
    advance.stop();
    if (isSliding())
        endSlide();
}

void Carousel::endSlide()
{
    slideTimer.stop();
    slideFrames.clear();
    index = (index + 1) % std::max(1, pictureCount());
}

qreal Carousel::slideShift() const
{
    return isSliding() && shownStep >= 0 ? slideFrames[shownStep].pixels / devicePixelRatioF() : 0;
}

const QImage& Carousel::corners()
{
    const qreal ratio = devicePixelRatioF();
    if (cornerMask.size() != size() * ratio) {
        cornerMask = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        cornerMask.setDevicePixelRatio(ratio);
        cornerMask.fill(Qt::white);
        QPainter painter(&cornerMask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        QPainterPath inside;
        inside.addRoundedRect(rect(), cornerRadius, cornerRadius);
        painter.fillPath(inside, Qt::black);
    }
    return cornerMask;
}

// A slide's frame only copies pictures: the two pictures over the background, then the corners over
// them (no clip path to rasterise on every frame).
void Carousel::paintEvent(QPaintEvent*)
{
    if (pictures.isEmpty())
        return;
    QPainter painter(this);
    const qreal shift = slideShift();
    const auto draw = [&](int at, qreal x) {
        const QImage& picture = pictures[at];
        if (picture.isNull())
            painter.fillRect(QRectF(x, 0, width(), height()), background);
        else
            painter.drawImage(QPointF(x, 0), picture);
    };
    draw(index, -shift);
    if (shift > 0)
        draw((index + 1) % pictureCount(), width() - shift);
    // Only the four corners of the mask hold anything.
    const QImage& mask = corners();
    const qreal ratio = mask.devicePixelRatio();
    for (const QPointF corner : {QPointF(0, 0),
                                 QPointF(width() - cornerRadius, 0),
                                 QPointF(0, height() - cornerRadius),
                                 QPointF(width() - cornerRadius, height() - cornerRadius)}) {
        const QRectF target(corner, QSizeF(cornerRadius, cornerRadius));
        painter.drawImage(target, mask, QRectF(target.topLeft() * ratio, target.size() * ratio));
    }
}

void Carousel::mousePressEvent(QMouseEvent*)
{
    // Interacting with it stops the automatic advance.
    stopped = true;
    advance.stop();
}

void Carousel::mouseReleaseEvent(QMouseEvent* event)
{
    const QList<CarouselItem>& items = home.carousels();
    if (rect().contains(event->position().toPoint()) && index < items.size())
        openServiceLink(items[index].url);
}
