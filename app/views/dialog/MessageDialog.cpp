/*
 * Builds the message card on the barrier's panel and keeps track of the dialogs shown. The close
 * picture, the cancel button, a click beside the card and closeTop() all lead to dismiss(), which
 * leaves DialogRegistry before closing. Closing also deletes the dialog, so the presenter's list
 * holds guarded pointers that turn null by themselves.
 */
#include "MessageDialog.h"

#include "DialogParts.h"
#include "UpdateDialog.h"
#include "i18n/Translations.h"
#include "widget/AppButton.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

using DialogParts::filledButton;
using DialogParts::lightButton;

MessageDialog::MessageDialog(const QString& message, const DialogOptions& options, QWidget* host)
    : DialogBarrier(host)
{
    panel->setObjectName(QStringLiteral("dialogCard"));
    panel->setStyleSheet(QStringLiteral("#dialogCard { background: white; border-radius: 8px; }"));
    panel->setFixedWidth(cardWidth);
    auto* column = new QVBoxLayout(panel);
    // Even on both sides, so that the message and the buttons sit in the middle; the close picture keeps
    // its place near the corner.
    column->setContentsMargins(12, 12, 12, 24);
    column->setSpacing(12);

    QToolButton* close = DialogParts::closePicture(QStringLiteral("images/dialog_close.webp"), panel);
    close->setObjectName(QStringLiteral("dialogClose"));
    connect(close, &QToolButton::clicked, this, &MessageDialog::dismiss);
    column->addWidget(close, 0, Qt::AlignRight);

    auto* text = new QLabel(message, panel);
    text->setObjectName(QStringLiteral("dialogMessage"));
    // Markup in a message is shown as typed, not interpreted.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setContentsMargins(12, 0, 12, 0);
    QFont font = text->font();
    font.setPixelSize(qRound(options.titleSize.value_or(16)));
    text->setFont(font);
    text->setStyleSheet(QStringLiteral("color: #303F40;"));
    column->addWidget(text);
    column->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 0, 12, 0);
    // An empty cancel text counts as none and gives the single wide button.
    const bool withCancel = options.cancelText && !options.cancelText->isEmpty();
    const QString confirmText = options.confirmText.value_or(translate("sure"));
    // Copied, because the lambda runs long after the caller's options may be gone.
    const auto onConfirm = options.onConfirm;
    const AppButton::Action confirm = [this, onConfirm]() -> QCoro::Task<> {
        // With a callback the dialog does not close itself: the callback has to see to that.
        if (onConfirm)
            onConfirm();
        else
            dismiss();
        co_return;
    };
    if (withCancel) {
        auto* cancel = new AppButton(lightButton(*options.cancelText, 120, 36), [this]() -> QCoro::Task<> {
            dismiss();
            co_return;
        });
        cancel->setObjectName(QStringLiteral("dialogCancel"));
        row->addWidget(cancel);
        // The card's 332 less 12 + 12 of margins on each side leaves 284; the two buttons take
        // 240, and the stretch pushes them to the outer edges.
        row->addStretch();
        confirmButton = new AppButton(filledButton(confirmText, 120, 36), confirm);
        row->addWidget(confirmButton);
        if (options.cancelKey)
            followLanguage(cancel, [cancel, key = options.cancelKey] { cancel->setLabel(translate(key)); });
    } else {
        confirmButton = new AppButton(filledButton(confirmText, 252, 40), confirm);
        row->addStretch();
        row->addWidget(confirmButton);
        row->addStretch();
    }
    confirmButton->setObjectName(QStringLiteral("dialogConfirm"));
    // Only the default label follows the language; a text given by the caller stays as it is.
    if (!options.confirmText)
        followLanguage(confirmButton, [ok = confirmButton] { ok->setLabel(translate("sure")); });
    if (options.messageKey)
        followLanguage(text, [this, text, key = options.messageKey] {
            text->setText(translate(key));
            // The new text may wrap to a different number of lines, so the card is measured again.
            recentre();
        });
    column->addLayout(row);
    recentre();
    DialogRegistry::add(this);
}

void MessageDialog::confirmByKeyboard()
{
    confirmButton->press();
}

void MessageDialog::dismiss()
{
    DialogRegistry::remove(this);
    close();
}

void WidgetDialogPresenter::show(const QString& message, const DialogOptions& options)
{
    if (!host)
        return;
    auto* dialog = new MessageDialog(message, options, host);
    open.append(dialog);
    dialog->show();
    dialog->raise();
}

void WidgetDialogPresenter::closeTop()
{
    // Dialogs that were closed and deleted on their own have left null entries behind.
    open.removeAll(nullptr);
    while (!open.isEmpty()) {
        QPointer<MessageDialog> top = open.takeLast();
        // A dialog that is closed but not yet deleted is hidden, so it is dropped and the next
        // older one is tried. isHidden() is used because isVisible() would also be false for an
        // open dialog in a hidden window.
        if (top && !top->isHidden()) {
            top->dismiss();
            return;
        }
    }
}

// The update dialog is not added to the open list, so closeTop() does not reach it.
void WidgetDialogPresenter::showUpdate(const QString& notes, bool forced, const QString& url)
{
    if (!host)
        return;
    auto* dialog = new UpdateDialog(notes, forced, url, host);
    dialog->show();
    dialog->raise();
}
