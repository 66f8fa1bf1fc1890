// Transient messages: one at a time, gone after 4 s, ignored without a window.

#include "theme/app_theme.h"
#include "widgets/message_bar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace velmar;

// Checks the message bar helpers on real widgets under the dark theme. Each test builds its own
// top-level window, calls showErrorMessage or showSuccessMessage on a child page and inspects the
// window's labels named messageText. shownTexts counts only visible labels, so a hidden or expired
// bar drops out. One test covers replacement, placement and expiry timing; the other covers a
// widget with no shown window and a null widget.
class MessageBarTest : public QObject {
    Q_OBJECT

    static QList<QLabel*> shownTexts(QWidget* window)
    {
        QList<QLabel*> out;
        const auto labels = window->findChildren<QLabel*>(QStringLiteral("messageText"));
        for (QLabel* l : labels)
            if (l->isVisible())
                out << l;
        return out;
    }

private Q_SLOTS:
    void initTestCase() { theme::applyDark(*qApp); }

    void aNewMessageReplacesTheOldOneAndExpires()
    {
        QWidget window;
        window.resize(400, 600);
        auto* page = new QWidget(&window);
        (new QVBoxLayout(&window))->addWidget(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        showErrorMessage(page, QStringLiteral("first"));
        showErrorMessage(page, QStringLiteral("second"));
        // Two messages in quick succession leave one bar, holding the second.
        QTRY_COMPARE(shownTexts(&window).size(), 1);
        QCOMPARE(shownTexts(&window).first()->text(), QStringLiteral("second"));
        QWidget* bar = shownTexts(&window).first()->parentWidget();
        // Floating above the bottom edge, inset from the sides.
        QVERIFY(bar->geometry().bottom() < window.height() - 1);
        QVERIFY(bar->geometry().left() > 0);

        showSuccessMessage(page, QStringLiteral("saved"));
        QElapsedTimer shown;
        shown.start();
        QTRY_COMPARE(shownTexts(&window).size(), 1);
        QCOMPARE(shownTexts(&window).first()->text(), QStringLiteral("saved"));
        QTRY_VERIFY_WITH_TIMEOUT(shownTexts(&window).isEmpty(), 6000);
        // Expiry within 6 s but not before 3.5 s.
        QVERIFY2(shown.elapsed() >= 3500, qPrintable(QString::number(shown.elapsed())));
    }

    void withoutAWindowNothingHappens()
    {
        auto* orphan = new QWidget;   // never shown
        showErrorMessage(orphan, QStringLiteral("nobody sees this"));
        // An unshown widget gets no message label.
        QVERIFY(orphan->findChildren<QLabel*>().isEmpty());
        delete orphan;
        // Passes as long as the call returns with a null widget.
        showErrorMessage(nullptr, QStringLiteral("no context"));
    }
};

QTEST_MAIN(MessageBarTest)
#include "message_bar_test.moc"
