// netvane_gallery: every picture of the program and every state of its own controls in one window,
// for looking at them (scripts/screenshot gallery). Not part of the product.
#include "MyApp.h"
#include "PluginHost.h"
#include "binding/ServiceRegistry.h"
#include "platform/InterfaceFont.h"
#include "presenter/DialogUtil.h"
#include "views/dialog/MessageDialog.h"
#include "views/toast/ToastLayer.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDirIterator>
#include <QEnterEvent>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace
{
// The label belongs to the given parent, and adding it to a layout is left to the caller.
QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #657273; font-size: 11px;"));
    return label;
}

// Lists the resources under :/images, so a picture added there appears without a change here. The
// panel has no parent yet; the layout in main takes it over.
QWidget* picturesPanel()
{
    auto* panel = new QWidget;
    auto* grid = new QGridLayout(panel);
    grid->setSpacing(6);
    QStringList names;
    QDirIterator it(QStringLiteral(":/images"));
    // Drops the leading ":/", leaving names such as "images/app_button_connect.svg", the form
    // Pictures::pixmap is given. Sorting keeps each picture in the same place from run to run.
    while (it.hasNext())
        names << it.next().mid(2);
    names.sort();
    int index = 0;
    for (const QString& name : names) {
        QSize size = QImageReader(QStringLiteral(":/") + name).size();
        // A webp is shown at half its pixel size, matching the scale of 2.0 asked for below. The
        // cap then limits each side on its own: 300x100 becomes 150x50, then 120x50.
        if (name.endsWith(QLatin1String(".webp")))
            size /= 2;
        size = size.boundedTo(QSize(120, 60));
        auto* cell = new QWidget(panel);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(2, 2, 2, 2);
        auto* picture = new QLabel(cell);
        picture->setPixmap(Pictures::pixmap(name, size, 2.0));
        picture->setAlignment(Qt::AlignCenter);
        picture->setMinimumHeight(40);
        picture->setStyleSheet(name.contains(QLatin1String("update_dialog_close")) ? "background: #2BACB2;"
                                                                                  : "background: #F4F6F6;");
        column->addWidget(picture);
        column->addWidget(caption(name.mid(7), cell));
        // Eight cells to a row: index 10 lands in row 1, column 2.
        grid->addWidget(cell, index / 8, index % 8);
        ++index;
    }
    return panel;
}

AppButton::Style filled(const QString& text, const QString& icon = {})
{
    // The values are matched to the fields of AppButton::Style by position, so a field inserted
    // there shifts everything after it. The nullopt stands where the bordered button below passes
    // a colour.
    return {text, 14, 120, 36, 4, Qt::white, Qt::white, QColor(Theme::accent), QColor(0xFF5CBFC4), std::nullopt, icon};
}

AppButton* button(const AppButton::Style& style, QWidget* parent)
{
    // The co_return is what makes the lambda a coroutine; it finishes at once, so the button has
    // nothing to wait for.
    return new AppButton(style, []() -> QCoro::Task<> { co_return; }, parent);
}

QWidget* buttonsPanel()
{
    auto* panel = new QWidget;
    auto* grid = new QGridLayout(panel);
    // Each state takes one column, with the caption in row 0 and the control in row 1. The sizing
    // loop further down relies on that row.
    const auto add = [&](int column, const QString& name, QWidget* control) {
        grid->addWidget(caption(name, panel), 0, column);
        grid->addWidget(control, 1, column);
    };
    add(0, QStringLiteral("normal"), button(filled(QStringLiteral("确定")), panel));
    auto* hovered = button(filled(QStringLiteral("确定")), panel);
    // Runs once the event loop has started, and not at all if the button is gone by then. The
    // made-up enter event puts the button in its hover state without a mouse; sendEvent delivers
    // it before returning, so it can live on the stack.
    QTimer::singleShot(0, hovered, [hovered] {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(hovered, &enter);
    });
    add(1, QStringLiteral("hover"), hovered);
    auto* pressed = button(filled(QStringLiteral("确定")), panel);
    // Holds the pressed look without a click, so the action does not run.
    pressed->setDown(true);
    add(2, QStringLiteral("pressed"), pressed);
    // Busy: an action that takes a long while, so the refresh icon keeps spinning.
    auto* busy = new AppButton(filled(QStringLiteral("刷新"), QStringLiteral("images/app_button_refresh.svg")),
                               []() -> QCoro::Task<> {
                                   // The timer lives in the coroutine's frame, so it survives
                                   // while the action is suspended. 600000 ms keeps the button
                                   // busy for ten minutes.
                                   QTimer timer;
                                   timer.setSingleShot(true);
                                   timer.start(600000);
                                   co_await timer;
                               },
                               panel);
    QTimer::singleShot(0, busy, [busy] { busy->press(); });
    add(3, QStringLiteral("busy"), busy);
    add(4, QStringLiteral("light"),
        button({QStringLiteral("取消"), 14, 120, 36, 4, QColor(0xFF2BACB2), QColor(0xFF5CBFC4), QColor(0xFFEEF9F9),
                QColor(0xFFF7FAFA), std::nullopt, {}},
               panel));
    add(5, QStringLiteral("bordered, connect icon"),
        button({QStringLiteral("一键连接"), 14, 140, 36, 4, QColor(0xFF2BACB2), QColor(0xFF5CBFC4), Qt::white,
                QColor(0xFFEEF9F9), QColor(0xFF2BACB2), QStringLiteral("images/app_button_connect.svg")},
               panel));

    QList<AppMenuFlyoutItem> countries;
    for (const char* country : {"United States", "Japan", "Germany", "Brazil", "Singapore", "Canada"}) {
        const QString name = QString::fromLatin1(country);
        countries << AppMenuFlyoutItem{name, name, [] {}};
    }
    add(6, QStringLiteral("drop-down"), new AppDropDownButton(QStringLiteral("请选择国家"), countries, {}, panel));
    AppDropDownButton::Options disabled;
    disabled.disabled = true;
    add(7, QStringLiteral("disabled drop-down"),
        new AppDropDownButton(QStringLiteral("请选择城市"), countries, disabled, panel));
    // Sizes the two drop-downs added without a size of their own. This must follow both add calls,
    // since an empty cell has no item to ask for its widget.
    for (int column = 6; column <= 7; ++column)
        grid->itemAtPosition(1, column)->widget()->setFixedSize(162, 36);

    AppDropDownButton::Options searching;
    searching.showSearch = true;
    auto* open = new AppDropDownButton(QStringLiteral("United States"), countries, searching, panel);
    open->setFixedSize(162, 36);
    add(8, QStringLiteral("open, search \" an \""), open);
    // The menu is opened before its search box is asked for. Japan, Germany and Canada contain
    // "an", but no name contains it with both spaces, so the list shows how surrounding spaces are
    // treated.
    QTimer::singleShot(300, open, [open] {
        open->open();
        open->openMenu()->searchBox()->setText(QStringLiteral(" an "));
    });
    auto* empty = new AppDropDownButton(QStringLiteral("请选择账号"), {}, {}, panel);
    empty->setFixedSize(162, 36);
    add(9, QStringLiteral("empty menu"), empty);
    // Comes 100 ms after the other menu opens. The position is converted to screen coordinates,
    // 170 pixels in from the panel's right edge and 200 below its top, so the panel must already
    // be in place.
    QTimer::singleShot(400, empty, [empty, panel] {
        // The second menu goes to the side of the first, so both can be seen.
        empty->open();
        empty->openMenu()->move(panel->mapToGlobal(QPoint(panel->width() - 170, 200)));
    });
    return panel;
}

// A small host the size of a dialog's surroundings, with the dialog open in it.
QWidget* dialogHost(const QString& message, DialogOptions options)
{
    auto* host = new QWidget;
    host->setFixedSize(400, 300);
    // Without this the palette colour set next would not be painted.
    host->setAutoFillBackground(true);
    host->setPalette(QColor(0xFFF4F6F6));
    // The message and options are captured by copy because the timer fires after this function has
    // returned. The host is the dialog's parent and so deletes it.
    QTimer::singleShot(0, host, [host, message, options] { (new MessageDialog(message, options, host))->show(); });
    return host;
}

QWidget* toastHost()
{
    auto* page = new QLabel(QStringLiteral("page"));
    page->setAlignment(Qt::AlignCenter);
    page->setStyleSheet(QStringLiteral("background: #F4F6F6; color: #B8C4C5;"));
    auto* layer = new ToastLayer;
    layer->setPage(page);
    layer->setFixedSize(420, 300);
    // The timer is a child of the layer, and the layer is also the context of both connections, so
    // nothing calls showAll once the layer is gone.
    auto* timer = new QTimer(layer);
    const auto showAll = [layer] {
        layer->showWarn(QStringLiteral("网络不给力，请稍后重试"));
        layer->showWarn(QStringLiteral("连接失败"));
        layer->showPlain(QStringLiteral("登录成功"));
    };
    QObject::connect(timer, &QTimer::timeout, layer, showAll);
    // Repeats the three messages every 1.4 seconds for as long as the window is open; the single
    // shot below fills the layer at the start instead of leaving it empty until the first timeout.
    timer->start(1400);
    QTimer::singleShot(0, layer, showAll);
    return layer;
}
} // namespace

// Builds the window top to bottom: pictures, controls, then dialogs and toasts in one row. The
// panels only queue their hover, busy, menu, dialog and toast states, which take effect once exec
// runs the event loop, with the window already shown.
int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    applyInterfaceFont();
    app.setStyleSheet(Theme::tabBarStyleSheet());
    QWidget window;
    window.setWindowTitle(QStringLiteral("NETVANE gallery"));
    // The selector matches the object name set on the next line, so the white background stays on
    // this window and is not inherited by the widgets inside it.
    window.setStyleSheet(QStringLiteral("QWidget#gallery { background: white; }"));
    window.setObjectName(QStringLiteral("gallery"));
    auto* column = new QVBoxLayout(&window);
    column->addWidget(caption(QStringLiteral("pictures"), &window));
    column->addWidget(picturesPanel());
    column->addWidget(caption(QStringLiteral("buttons and drop-downs"), &window));
    column->addWidget(buttonsPanel());
    auto* row = new QHBoxLayout;
    // The first dialog sets a cancel text and an empty confirm action; the second sets its own
    // confirm text and title size and leaves the rest at the defaults.
    DialogOptions two;
    two.cancelText = QStringLiteral("取消");
    two.onConfirm = [] {};
    row->addWidget(dialogHost(QStringLiteral("确定退出NETVANE吗"), two));
    DialogOptions one;
    one.confirmText = QStringLiteral("实名认证");
    one.titleSize = 14;
    row->addWidget(dialogHost(QStringLiteral("您还未进行实名认证！点击下方按钮前往官网完成认证，即可使用!"), one));
    row->addWidget(toastHost());
    row->addStretch();
    column->addWidget(caption(QStringLiteral("dialogs and toasts"), &window));
    column->addLayout(row);
    window.move(0, 0);
    window.show();
    return app.exec();
}
