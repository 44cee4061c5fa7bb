#pragma once

#include "presenter/ToastLoadingUtil.h"

#include <QPointer>
#include <QWidget>

// The layer around every page in which toasts appear above the page and above the program's dialogs,
// which open in this layer too. Toasts never take clicks and stay when the page changes.
class ToastLayer : public QWidget
{
    Q_OBJECT

public:
    static constexpr int warnShownMs = 1500;
    static constexpr int warnMoveMs = 300;
    static constexpr int plainShownMs = 2000;

    // The page comes later (setPage), so that it can be built in place: moving a built page into the
    // layer would restyle every widget of it once more.
    explicit ToastLayer(QWidget* parent = nullptr);

    QWidget* page() const { return content; }
    void setPage(QWidget* page);

    void showWarn(const QString& message);
    void showPlain(const QString& message);
    // The toasts on screen now.
    QList<QWidget*> toasts() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* content = nullptr;
    QWidget* overlay = nullptr;
};

// Hands the program's toasts to the toast layer.
class LayerToastPresenter : public ToastPresenter
{
public:
    explicit LayerToastPresenter(ToastLayer* layer) : layer(layer) {}

    void showWarn(const QString& message) override;
    void showPlain(const QString& message) override;

private:
    QPointer<ToastLayer> layer;
};
