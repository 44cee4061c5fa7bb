#pragma once

#include "DialogBarrier.h"

class AppButton;

// The update dialog: the picture across the top, "更新提示", the release notes and "返回" / "更新", or a
// lone "更新" when the update is forced. A forced dialog has no way to close: the program behind it
// cannot be used until the user updates.
class UpdateDialog : public DialogBarrier
{
    Q_OBJECT

public:
    static constexpr int cardWidth = 332;

    UpdateDialog(const QString& notes, bool forced, const QString& url, QWidget* host);

    bool isForced() const { return forced; }

public slots:
    void dismiss();

protected:
    void outsideClicked() override;
    void confirmByKeyboard() override;

private:
    bool forced;
    AppButton* confirmButton = nullptr;
};
