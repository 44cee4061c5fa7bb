/*
 * Lays out the update card in one of two shapes, chosen at construction. An optional update gets a
 * back button and a close picture, and a click beside the card closes it too; a forced one gets
 * the confirm button alone. Confirming hands the address to openServiceLink(), and Enter presses
 * that same button.
 */
#include "UpdateDialog.h"

#include "DialogParts.h"
#include "presenter/DialogUtil.h"
#include "service/WebPages.h"
#include "widget/AppButton.h"
#include "widget/Pictures.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

UpdateDialog::UpdateDialog(const QString& notes, bool forced, const QString& url, QWidget* host)
    : DialogBarrier(host), forced(forced)
{
    panel->setObjectName(QStringLiteral("updateCard"));
    panel->setStyleSheet(QStringLiteral("#updateCard { background: white; border-radius: 8px; }"));
    panel->setFixedWidth(cardWidth);
    auto* column = new QVBoxLayout(panel);
    // No margin at the top and sides lets the picture touch the card's edges; the title is
    // centred, and the notes and the button row bring their own 24 at each side.
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(12);

    // The picture across the top edge, scaled to the card's width.
    const QPixmap background = Pictures::pixmap(QStringLiteral("images/update_dialog_background.webp"),
                                                QSize(cardWidth, 120), 2.0);
    auto* picture = new QLabel(panel);
    picture->setFixedSize(cardWidth, 120);
    picture->setScaledContents(true);
    picture->setPixmap(background);
    column->addWidget(picture);

    auto* title = new QLabel(QStringLiteral("更新提示"), panel);
    title->setObjectName(QStringLiteral("updateTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setPixelSize(20);
    bold.setBold(true);
    title->setFont(bold);
    title->setStyleSheet(QStringLiteral("color: #303F40;"));
    column->addWidget(title);

    auto* text = new QLabel(notes, panel);
    text->setObjectName(QStringLiteral("updateNotes"));
    text->setWordWrap(true);
    // Release notes are shown literally, so any markup in them has no effect.
    text->setTextFormat(Qt::PlainText);
    text->setContentsMargins(24, 0, 24, 0);
    text->setStyleSheet(QStringLiteral("color: #5E6B6C; font-size: 14px;"));
    column->addWidget(text);
    column->addSpacing(8);

    // "更新" opens the address as received (never with the session token); a forced dialog stays.
    const AppButton::Action update = [this, url]() -> QCoro::Task<> {
        // Closing the dialog leads to its deletion, and the button and its captured address go
        // with it. The coroutine's own copy does not depend on them.
        const QString address = url;
        // Read from the member: the constructor's parameter of the same name is not captured.
        if (!this->forced)
            dismiss();
        openServiceLink(address);
        co_return;
    };
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 0, 24, 0);
    // Inside the row's margins 332 - 48 = 284 is free: either one button of 252 centred between
    // two stretches, or two of 120 held apart by one.
    if (forced) {
        confirmButton = new AppButton(DialogParts::filledButton(QStringLiteral("更新"), 252, 40), update);
        row->addStretch();
        row->addWidget(confirmButton);
        row->addStretch();
    } else {
        auto* back = new AppButton(DialogParts::lightButton(QStringLiteral("返回"), 120, 36),
                                   [this]() -> QCoro::Task<> {
                                       dismiss();
                                       co_return;
                                   });
        back->setObjectName(QStringLiteral("updateBack"));
        row->addWidget(back);
        row->addStretch();
        confirmButton = new AppButton(DialogParts::filledButton(QStringLiteral("更新"), 120, 36), update);
        row->addWidget(confirmButton);
    }
    confirmButton->setObjectName(QStringLiteral("updateConfirm"));
    column->addLayout(row);

    if (!forced) {
        // Kept out of the column, so that it lies over the picture instead of taking a row of its
        // own.
        QToolButton* close = DialogParts::closePicture(QStringLiteral("images/update_dialog_close.webp"), panel);
        close->setObjectName(QStringLiteral("updateClose"));
        close->setFixedSize(16, 16);
        // The left edge is at 332 - 12 - 16 = 304, which leaves 12 to the card's right edge, the
        // same as above it.
        close->move(cardWidth - 12 - 16, 12);
        close->raise();
        connect(close, &QToolButton::clicked, this, &UpdateDialog::dismiss);
    }
    // Comes after the last part is in the column, because the card's height is computed from the
    // layout's content at its fixed width.
    recentre();
    DialogRegistry::add(this);
}

void UpdateDialog::outsideClicked()
{
    if (!forced)
        dismiss();
}

void UpdateDialog::confirmByKeyboard()
{
    confirmButton->press();
}

// Does not look at whether the update is forced: each caller in this class checks that first, or
// exists only in the optional shape. A new caller has to do the same.
void UpdateDialog::dismiss()
{
    // Undoes the registration made at the end of the constructor, before close() sets off the
    // deletion.
    DialogRegistry::remove(this);
    close();
}
