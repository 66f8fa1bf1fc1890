// The in-window dialog: answers by key, click and button, awaitable, sized to
// its text, focus kept inside, gone with the screen that asked.

#include "theme/app_theme.h"
#include "widgets/overlay_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace velmar;

namespace {

const QString kDeleteText = QStringLiteral("确定要删除此 API Key 吗？相关策略配置也将被影响");

OverlayDialog::Confirmation deleteQuestion()
{
    return {QStringLiteral("确认删除"), kDeleteText, QStringLiteral("删除"), theme::kLoss};
}

// A window with a page and a field on it, like a tab of the home screen.
struct Window {
    QWidget window;
    QWidget* page;
    QLineEdit* field;
    explicit Window(QSize size = {460, 860})
    {
        window.resize(size);
        page = new QWidget(&window);
        auto* l = new QVBoxLayout(&window);
        l->addWidget(page);
        field = new QLineEdit(page);
        window.show();
    }
};

int lineCount(const QLabel* label)
{
    return qRound(double(label->height()) / QFontMetrics(label->font()).lineSpacing());
}

} // namespace

class OverlayDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { theme::applyDark(*qApp); }

    void answers_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirm button") << "confirm" << true;
        QTest::newRow("cancel button") << "cancel" << false;
        QTest::newRow("Esc") << "esc" << false;
        // The safe default: Enter must not confirm a destructive question.
        QTest::newRow("Enter") << "enter" << false;
        QTest::newRow("click on the dimmed page") << "outside" << false;
    }
    void answers()
    {
        QFETCH(QString, how);
        QFETCH(bool, confirmed);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        std::optional<bool> result;
        QCoro::connect(OverlayDialog::ask(w.page, deleteQuestion()), &w.window, [&](bool r) { result = r; });
        auto* dialog = w.window.findChild<OverlayDialog*>();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        // Drawn inside the window, over all of it.
        QVERIFY(!dialog->isWindow());
        QCOMPARE(dialog->geometry(), w.window.rect());
        QVERIFY(OverlayDialog::isOpenIn(&w.window));

        if (how == QLatin1String("confirm"))
            QTest::mouseClick(dialog->findChild<QPushButton*>(OverlayDialog::kConfirmButton), Qt::LeftButton);
        else if (how == QLatin1String("cancel"))
            QTest::mouseClick(dialog->findChild<QPushButton*>(OverlayDialog::kCancelButton), Qt::LeftButton);
        else if (how == QLatin1String("esc"))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else if (how == QLatin1String("enter"))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        else
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));

        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, confirmed);
        QTRY_VERIFY(!w.window.findChild<OverlayDialog*>());
        QVERIFY(!OverlayDialog::isOpenIn(&w.window));
    }

    // A click on the card itself answers nothing.
    // Keys that come in one burst behind the answer (the UI thread was busy)
    // neither answer the dialog again nor press a button it hid; focus goes
    // back where it was before the dialog took it.
    void answersOnceAndGivesFocusBack_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::newRow("Esc, Enter") << QList<int>{Qt::Key_Escape, Qt::Key_Return};
        QTest::newRow("Enter on cancel, Enter") << QList<int>{Qt::Key_Return, Qt::Key_Return};
        QTest::newRow("Space on cancel, Enter") << QList<int>{Qt::Key_Space, Qt::Key_Return};
        QTest::newRow("Esc, Tab, Space") << QList<int>{Qt::Key_Escape, Qt::Key_Tab, Qt::Key_Space};
    }
    void answersOnceAndGivesFocusBack()
    {
        QFETCH(QList<int>, keys);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        w.field->setFocus();
        QTRY_VERIFY(w.field->hasFocus());
        OverlayDialog* d = OverlayDialog::confirm(w.page, deleteQuestion());
        QSignalSpy finished(d, &QDialog::finished);
        QTRY_VERIFY(d->isVisible());
        QVERIFY(d->isAncestorOf(QApplication::focusWidget()));
        // No turn of the event loop between the keys.
        for (int key : keys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
        QTRY_VERIFY(w.field->hasFocus());
    }

    void clickOnTheCardKeepsItOpen()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        OverlayDialog* dialog = OverlayDialog::confirm(w.page, deleteQuestion());
        QTest::mouseClick(dialog, Qt::LeftButton, {}, dialog->cardRect().topLeft() + QPoint(6, 6));
        QTest::qWait(50);
        QVERIFY(dialog->isVisible());
    }

    // The question fits on one line where the window allows it; in a narrow
    // window it wraps into lines of similar length, never a lone word or two.
    void sizedToItsText_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("lines");
        QTest::newRow("standard window") << 460 << 1;
        QTest::newRow("narrow window") << 340 << 2;
    }
    void sizedToItsText()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, lines);
        Window w(QSize(windowWidth, 700));
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        OverlayDialog* dialog = OverlayDialog::confirm(w.page, deleteQuestion());
        auto* text = dialog->findChild<QLabel*>(QStringLiteral("dialogText"));
        QVERIFY(text);
        QTRY_COMPARE(lineCount(text), lines);
        QVERIFY(w.window.rect().contains(dialog->cardRect()));
        if (lines > 1) {
            // Even lines: the label is not much wider than half the text.
            const int natural = QFontMetrics(text->font()).horizontalAdvance(kDeleteText);
            QVERIFY2(text->width() < natural * 0.75, qPrintable(QStringLiteral("%1 of %2").arg(text->width()).arg(natural)));
        }
        // The card follows the window.
        w.window.resize(windowWidth + 200, 700);
        QTRY_COMPARE(dialog->geometry(), w.window.rect());
        QTRY_COMPARE(lineCount(text), 1);
    }

    // Tab never reaches the page beneath.
    void focusStaysInside()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        QApplication::setActiveWindow(&w.window);
        OverlayDialog* dialog = OverlayDialog::confirm(w.page, deleteQuestion());
        QTRY_VERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        }
        QVERIFY(!w.field->hasFocus());
    }

    // The screen that asked goes away: the dialog closes and the awaiting
    // code learns there was no answer.
    void goneWithItsScreen()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        std::optional<bool> result;
        QCoro::connect(OverlayDialog::ask(w.page, deleteQuestion()), &w.window, [&](bool r) { result = r; });
        QPointer<OverlayDialog> dialog = w.window.findChild<OverlayDialog*>();
        QVERIFY(dialog);
        delete w.page;
        QTRY_VERIFY(!dialog);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, false);
    }

    // A caller may lay the card out itself (one line changes a plain dialog).
    void callerLayoutFillsTheCard()
    {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        QDialog* dialog = OverlayDialog::make(w.page, QStringLiteral("确认平仓"));
        auto* l = new QVBoxLayout(dialog);
        auto* label = new QLabel(QStringLiteral("确定要平仓该订单吗？"), dialog);
        l->addWidget(label);
        dialog->open();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("确认平仓"));
        const QRect card = static_cast<OverlayDialog*>(dialog)->cardRect();
        QTRY_VERIFY(card.contains(label->geometry()));
        QVERIFY(card.width() < w.window.width());
        // No default button: Enter says no.
        QSignalSpy finished(dialog, &QDialog::finished);
        QTest::keyClick(dialog, Qt::Key_Enter);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    }
};

QTEST_MAIN(OverlayDialogTest)
#include "overlay_dialog_test.moc"
