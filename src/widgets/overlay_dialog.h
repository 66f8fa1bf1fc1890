#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QRgb>

class QPushButton;
class QVBoxLayout;

namespace velmar {

// A dialog drawn inside the window: the page beneath is dimmed and a card in
// the middle holds the content. The dialog itself covers the whole window; its
// contents margins are kept equal to the card's place, so a layout set on it
// (or the one content() makes) fills the card and nothing else.
//
// Keyboard: Esc answers no; Enter clicks the default button, or answers no
// when there is none, so the safe answer is what a stray Enter gives. A click
// on the dimmed page answers no unless the dialog is told otherwise. Focus
// stays inside while it is open. Opened with open() or present(), never exec();
// await its answer with answer(). It deletes itself once answered, and closes
// unanswered when the widget it was opened for goes away.
class OverlayDialog : public QDialog {
    Q_OBJECT
public:
    explicit OverlayDialog(QWidget* context, bool barrierDismissible = true, bool backDismissible = true);
    // A dialog with an accessible title (the title is not drawn: put it in the card).
    static OverlayDialog* make(QWidget* context, const QString& title);
    ~OverlayDialog() override;

    // The widget to parent the card's contents to, and the card's layout.
    QWidget* card() { return this; }
    QVBoxLayout* content();
    // Where the card is drawn, in the dialog's coordinates.
    QRect cardRect() const { return contentsRect(); }

    // open(), then on top and focused.
    void present();

    // The dialog's result code once it is answered; 0 when it goes away unanswered.
    static QCoro::Task<int> answer(QPointer<QDialog> dialog);
    // True while an overlay dialog is shown in `window`.
    static bool isOpenIn(const QWidget* window);

    // The standard confirmation: bold title, text, "取消" and a confirming button
    // in `confirmColour`. Cancel is the default button. Already open.
    struct Confirmation {
        QString title;
        QString text;
        QString confirmText;
        QRgb confirmColour;
        QString cancelText = QStringLiteral("取消");
    };
    static OverlayDialog* confirm(QWidget* context, const Confirmation& what);
    // confirm(), awaited: true only for the confirming button.
    static QCoro::Task<bool> ask(QWidget* context, Confirmation what);

    // Object names used by confirm().
    static constexpr auto kCancelButton = "cancelButton";
    static constexpr auto kConfirmButton = "confirmButton";

    // The styles of the card's buttons, shared by every in-window dialog.
    static QPushButton* textButton(const QString& text, QRgb colour, QWidget* parent);
    static QPushButton* filledButton(const QString& text, QRgb background, QWidget* parent);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

public:
    // Answers once: keys already queued behind the answer (Esc then Enter in
    // one burst) must not answer it a second time.
    void done(int result) override;

private:
    void placeCard();

    QWidget* m_host;
    QVBoxLayout* m_content = nullptr;
    bool m_barrierDismissible;
    bool m_backDismissible;
    bool m_placing = false;
    bool m_answered = false;
    QPointer<QWidget> m_returnFocus;  // where focus was before the dialog took it
};

// Resumes its awaiter once with the dialog's result; a dialog destroyed
// without answering (its window went away) counts as no choice.
class DialogAnswer : public QObject {
    Q_OBJECT
public:
    explicit DialogAnswer(QDialog* dialog);

Q_SIGNALS:
    void answered(int result);

private:
    void deliver(int result);
    bool m_done = false;
};

// Moves the keyboard focus to the next (or previous) control inside `root`
// only, wrapping around: what `root` covers stays out of reach of Tab.
void cycleFocusWithin(QWidget* root, bool next);

} // namespace velmar
