#include "ConnectProgress.h"

#include <QCoroSignal>
#include <QPointF>

ConnectProgress::ConnectProgress(QObject* parent) : QObject(parent), _progressCtrl(new QVariantAnimation(this))
{
    // Ease in and out as a cubic from (0.42, 0) to (0.58, 1), the usual ease-in-out.
    curve = QEasingCurve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    _progressCtrl->setStartValue(0.0);
    _progressCtrl->setEndValue(1.0);
    _progressCtrl->setDuration(1000);
    connect(_progressCtrl, &QVariantAnimation::valueChanged, this, &ConnectProgress::circleProgressValueChanged);
    // Queued, so that a waiter whose run a new one replaced resumes after that call, not inside its stop().
    connect(
        _progressCtrl, &QAbstractAnimation::stateChanged, this,
        [this](QAbstractAnimation::State state) {
            if (state == QAbstractAnimation::Stopped)
                emit finished();
        },
        Qt::QueuedConnection);
}

double ConnectProgress::circleProgress() const
{
    const double at = _progressCtrl->currentValue().toDouble();
    return tweenBegin + (tweenEnd - tweenBegin) * curve.valueForProgress(at);
}

QCoro::Task<> ConnectProgress::setCircleProgress(double target, bool reverse)
{
    const double sign = reverse ? -1.0 : 1.0;
    tweenBegin = circleProgress() * sign;
    tweenEnd = target * sign;
    emit circleProgressChanged();
    const quint64 mine = ++run;
    _progressCtrl->stop();
    _progressCtrl->setCurrentTime(0);
    _progressCtrl->start();
    // Until this run ends: it finishes, is stopped, or a later run replaces it. A stopped animation emits
    // no finished(), so waiting for that alone would hold this waiter until some later run finishes.
    while (mine == run && _progressCtrl->state() != QAbstractAnimation::Stopped)
        co_await qCoro(this, &ConnectProgress::finished);
}
