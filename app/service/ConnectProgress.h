#pragma once

#include <QCoroTask>
#include <QEasingCurve>
#include <QObject>
#include <QVariantAnimation>

// The connection's progress as the connect ring shows it: an animated value that the connection service
// owns and waits on, and that the ring paints. 0 not connected, 0.4 connecting, 1 connected, -1 to -0.6
// closing. One run animates it from where it stands to a target in a second, eased in and out.
class ConnectProgress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double circleProgress READ circleProgress NOTIFY circleProgressValueChanged)

public:
    explicit ConnectProgress(QObject* parent = nullptr);

    // The animation behind the runs (one run: 0 to 1 in a second); tests shorten it.
    QVariantAnimation& progressCtrl() { return *_progressCtrl; }
    // While a run goes on, a connect request is dropped.
    bool isAnimating() const { return _progressCtrl->state() == QAbstractAnimation::Running; }
    double circleProgress() const;
    // Animates from where the value stands to `target` (both negated when `reverse`); completes when the
    // run ends: finished, stopped, or replaced by a later run.
    QCoro::Task<> setCircleProgress(double target, bool reverse = false);

signals:
    // A new run began (the value's course was replaced) / the value moved.
    void circleProgressChanged();
    void circleProgressValueChanged();
    // A run ended (finished, stopped or replaced); delivered queued.
    void finished();

private:
    QVariantAnimation* _progressCtrl;
    quint64 run = 0; // counts the runs, so a waiter knows when its own was replaced
    double tweenBegin = 0;
    double tweenEnd = 1;
    QEasingCurve curve;
};
