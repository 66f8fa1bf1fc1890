#pragma once

#include <QColor>
#include <QString>

class QWidget;

namespace velmar {

// Transient 4 s messages floating above the bottom of the window that holds
// `context`. A new message replaces the one on display. Silently ignored when
// `context` is null or not in a window.
void showSuccessMessage(QWidget* context, const QString& text);
void showErrorMessage(QWidget* context, const QString& text);
// The plain look other screens use (dark grey bar, light text).
void showPlainMessage(QWidget* context, const QString& text);
// A message on a background of the caller's choice.
void showColoredMessage(QWidget* context, const QString& text, const QColor& background);

// The text of the message on display in the window of `context`; empty when none.
QString shownMessage(QWidget* context);

// Marks `bar` (a bottom tab bar) as the floor of messages in its window: they
// float above it while it is shown, so it is never covered. Messages let every
// click through in any case; they carry no action.
void setMessageFloor(QWidget* bar);

} // namespace velmar
