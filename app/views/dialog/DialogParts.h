#pragma once

#include "widget/AppButton.h"

class QToolButton;
class QWidget;

// What the program's dialogs are made of: their two button styles and the close picture.
namespace DialogParts
{

// Accent text on a pale background ("取消", "返回").
AppButton::Style lightButton(const QString& text, int width, int height);
// White text on the accent colour ("确定", "更新").
AppButton::Style filledButton(const QString& text, int width, int height);
// A 16 x 16 picture that takes clicks, with the hand cursor.
QToolButton* closePicture(const QString& picture, QWidget* parent);

} // namespace DialogParts
