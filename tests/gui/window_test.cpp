// The root window: fitted to the screen on first run, its size and place
// remembered between runs, and fitted again when the screen got smaller.

#include "app/velmar_app.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "services/api_client.h"
#include "services/azel_api.h"
#include "services/signed_envelope.h"
#include "services/velmar_api.h"
#include "support/test_env.h"
#include "theme/app_theme.h"
#include "utils/preferences.h"
#include "widgets/message_bar.h"

#include <QApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QScreen>
#include <QSettings>
#include <QTest>

using namespace velmar;

class WindowTest : public QObject {
    Q_OBJECT

    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

private Q_SLOTS:
    void initTestCase() { theme::applyDark(*qApp); }

    void firstRunGeometry_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QSize>("size");
        QTest::newRow("large screen: the design size") << QRect(0, 0, 1920, 1040) << QSize(460, 860);
        QTest::newRow("laptop: shorter, room for the title bar") << QRect(0, 0, 1366, 728) << QSize(460, 680);
        QTest::newRow("tiny screen: all of it") << QRect(0, 0, 380, 560) << QSize(380, 560);
        QTest::newRow("second screen to the left") << QRect(-1280, 0, 1280, 984) << QSize(460, 860);
    }
    void firstRunGeometry()
    {
        QFETCH(QRect, screen);
        QFETCH(QSize, size);
        const QRect r = VelmarApp::firstRunGeometry(screen);
        QCOMPARE(r.size(), size);
        QVERIFY(screen.contains(r));
        QVERIFY(qAbs(r.center().x() - screen.center().x()) <= 1);
    }

    void sizeAndPlaceAreRemembered()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        const QRect area = available();
        QRect placed;
        {
            AppContext ctx(env.config());
            VelmarApp app(ctx, [](QWidget*) {});
            QVERIFY(area.contains(app.geometry()));
            QVERIFY(app.minimumWidth() <= 400 && app.minimumHeight() <= 600);
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            // Away from the screen's edges, where the platform may nudge a window.
            placed = QRect(area.topLeft() + QPoint(40, 40), QSize(420, std::min(620, area.height() - 80)));
            app.setGeometry(placed);
            QTRY_COMPARE(app.geometry(), placed);
        }   // closed without a close event: the pending save still happens
        AppContext ctx(env.config());
        VelmarApp again(ctx, [](QWidget*) {});
        QCOMPARE(again.geometry(), placed);
    }

    // A geometry saved on a bigger screen comes back fitted into this one.
    void savedOnABiggerScreenIsFitted()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        {
            QWidget big;
            big.setGeometry(QRect(available().topLeft(), available().size() * 2));
            openPreferences(env.config().supportDir)->setValue(QLatin1String(prefs::kWindowGeometry), big.saveGeometry());
        }
        AppContext ctx(env.config());
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY2(available().contains(app.geometry()),
                 qPrintable(QStringLiteral("%1x%2").arg(app.width()).arg(app.height())));
    }

    // An order, a favourite, a credential change or a configuration save that
    // is out when the window is closed ends before the client quits (its
    // request has not always gone yet); a second close does not wait.
    void closeWaitsForWritesOut_data()
    {
        QTest::addColumn<QString>("write");
        QTest::addColumn<bool>("closeTwice");
        QTest::addColumn<bool>("refused");
        QTest::newRow("signed, then held at the backend") << QStringLiteral("favourite") << false << false;
        QTest::newRow("credential deleted at the gateway") << QStringLiteral("delete") << false << false;
        QTest::newRow("closed again: no wait") << QStringLiteral("favourite") << true << false;
        QTest::newRow("refused: the window stays") << QStringLiteral("favourite") << false << true;
    }
    void closeWaitsForWritesOut()
    {
        QFETCH(QString, write);
        QFETCH(bool, closeTwice);
        QFETCH(bool, refused);
        test::TestEnv env;
        QVERIFY(env.ok());
        sandbox::Gateway& gateway = env.sandbox().gateway();
        const QString keyId = gateway.addCredential(QStringLiteral("alice"), QStringLiteral("Main"),
                                                    QStringLiteral("AKWINDOW0001"), QStringLiteral("secret"));
        const std::unique_ptr<AppContext> context = env.makeContext();
        AppContext& ctx = *context;
        QVERIFY(env.signIn(ctx, env.alice()));
        VelmarApp app(ctx, [](QWidget*) {});
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));

        bool done = false;
        if (refused)
            env.sandbox().server().setFailure(QStringLiteral("/velmar/v1/favorites/remove"), 500,
                                              R"({"error":"busy"})");
        if (write == QLatin1String("favourite")) {
            env.sandbox().server().setDelay(QStringLiteral("/velmar/v1/favorites/remove"), 700);
            QCoro::connect(VelmarApi(ctx.api()).removeFavorite(keyId, QStringLiteral("BTCUSDT")), &app,
                           [&done](const QJsonObject& reply) { done = isBackendSuccess(reply); });
        } else {
            env.sandbox().server().setDelay(QStringLiteral("/azelapi/velmar/keys/"), 700);
            QCoro::connect(AzelApi(ctx.api()).deleteKey(keyId), &app,
                           [&done](const QJsonObject& reply) { done = AzelApi::isWriteAccepted(reply); });
        }
        QCOMPARE(ctx.api()->writesOut(), 1);
        QVERIFY(!app.close());
        QVERIFY(app.isVisible());
        if (closeTwice) {
            QVERIFY(app.close());
            QVERIFY(!done);
            return;
        }
        if (refused) {
            // Its failure is for the user to see: the window stays, and a later close waits again.
            QTRY_COMPARE_WITH_TIMEOUT(ctx.api()->writesOut(), 0, 10000);
            QTest::qWait(100);
            QVERIFY(app.isVisible());
            QVERIFY(!done);
            // Nothing else said why here: the window says the exit was called off.
            QCOMPARE(shownMessage(&app), QStringLiteral("已发送的操作未成功，已取消退出"));
            QCoro::connect(VelmarApi(ctx.api()).removeFavorite(keyId, QStringLiteral("BTCUSDT")), &app,
                           [](const QJsonObject&) {});
            QVERIFY(!app.close());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!app.isVisible(), 10000);
        QVERIFY(done);
        if (write == QLatin1String("delete"))
            QVERIFY(!gateway.credential(keyId));
    }

    // A close the window puts off, then refused by a page (unsaved edits,
    // "取消"), leaves the next close waiting for writes again.
    void closeRefusedByAPageWaitsAgainNextTime()
    {
        test::TestEnv env;
        QVERIFY(env.ok());
        const QString keyId = env.sandbox().gateway().addCredential(
            QStringLiteral("alice"), QStringLiteral("Main"), QStringLiteral("AKWINDOW0002"), QStringLiteral("secret"));
        const std::unique_ptr<AppContext> context = env.makeContext();
        QVERIFY(env.signIn(*context, env.alice()));
        VelmarApp app(*context, [](QWidget*) {});
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Stands for a page that says no to the first close it is asked.
        struct RefuseOnce : QObject {
            int refused = 0;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() != QEvent::Close || refused > 0)
                    return false;
                ++refused;
                e->ignore();
                return true;
            }
        } page;
        env.sandbox().server().setDelay(QStringLiteral("/velmar/v1/favorites/remove"), 500);
        QCoro::connect(VelmarApi(context->api()).removeFavorite(keyId, QStringLiteral("BTCUSDT")), &app,
                       [](const QJsonObject&) {});
        QVERIFY(!app.close());
        app.installEventFilter(&page);
        QTRY_VERIFY_WITH_TIMEOUT(page.refused == 1, 10000);
        app.removeEventFilter(&page);
        QVERIFY(app.isVisible());
        QCoro::connect(VelmarApi(context->api()).addFavorite(keyId, QStringLiteral("BTCUSDT")), &app,
                       [](const QJsonObject&) {});
        QVERIFY(!app.close());
        QTRY_VERIFY_WITH_TIMEOUT(!app.isVisible(), 10000);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
