// The account screen against the sandbox: what it shows and what its actions do.

#include "pages/me_page.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "sandbox/http_server.h"
#include "states/me_page_state.h"
#include "support/test_env.h"
#include "widgets/credential_selector.h"
#include "widgets/paint_cache.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPixmapCache>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QSet>
#include <QVBoxLayout>
#include <QTextDocumentFragment>

using namespace velmar;
using velmar::test::await;

namespace {

// Drives the account screen (MePage) against a signed-in sandbox and checks what it shows and what
// its actions do: adding and deleting credentials, signing out, the credential selector, pushed
// pages and the update section. Each test builds its own Fixture, which prepares the environment,
// signs a user in, shows the page and waits for its first load to finish. Tests then act either
// through real clicks and key presses or directly through the page's MePageState, and read results
// back from widgets, the KeyProvider store and the sandbox gateway. Asynchronous outcomes are
// waited for with QTRY_ macros or by awaiting QCoro tasks. kLongKey has 26 characters, and the add
// test expects a row to show it as its first eight characters, three dots and its last eight.
const QString kLongKey = QStringLiteral("AKAKAKAK0123456789ZZZZZZZZ");

// One signed-in client with the account screen shown.
struct Fixture {
    // Members are destroyed in reverse order, so page goes first, then ctx, then env; the page is
    // built on *ctx and must not outlive it.
    test::TestEnv env;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<MePage> page;

    // Returns false as soon as the environment is unusable or sign-in fails, so the caller's
    // QVERIFY stops the test there. Otherwise it returns whether the page's first load finished
    // within 10 s.
    bool open(const test::TestUser& user)
    {
        if (!env.ok())
            return false;
        ctx = env.makeContext();
        if (!env.signIn(*ctx, user))
            return false;
        page = std::make_unique<MePage>(*ctx);
        // A fixed size gives the layout checks a known page width to compare against.
        page->resize(460, 860);
        page->show();
        return QTest::qWaitFor([this] { return !page->state()->loading(); }, 10000);
    }
    bool openAsAlice() { return open(env.alice()); }
    sandbox::Gateway& gateway() { return env.sandbox().gateway(); }
    // The gateway assigns the UID, so tests read it back rather than hard-coding it; it is also
    // the key for looking up stored credentials.
    QString aliceUid() { return gateway().uidFor(QStringLiteral("alice")); }
    KeyProvider* keys() { return ctx->keys(); }

    // Searches from the top-level window, so labels placed outside the page itself are found as
    // well. Visibility is not checked, and the newest label, which is last in the list, wins.
    // Returns an empty string when no message label exists.
    QString messageShown() const
    {
        const auto labels = page->window()->findChildren<QLabel*>(QStringLiteral("messageText"));
        return labels.isEmpty() ? QString() : labels.last()->text();
    }
    // Found by object name among the page's descendants; it returns null once the dialog is gone,
    // which the tests poll for after answering it.
    QDialog* openDialog() const { return page->findChild<QDialog*>(QStringLiteral("confirmDeleteDialog")); }
};

// Focus, then clear, then key clicks, so the text arrives through the widget's own key handling as
// a user's would, and a retyped field holds only the new text.
void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, text);
}

// Matches by item data, the value the gateway later stores (for example "portfolio"), not by the
// visible label. setCurrentIndex does not emit activated, so the signal is emitted by hand to
// reach code that listens for a user's pick.
void chooseAccountType(QComboBox* box, const QString& value)
{
    const int index = box->findData(value);
    QVERIFY(index >= 0);
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}

} // namespace

// QTEST_MAIN runs each private slot as one test case; a slot with a _data companion runs once for
// each row of it.
class MePageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A fresh alice has no credentials, so the list is empty, the placeholder is shown and the add
    // form starts hidden. The UID label is "UID: " followed by the gateway's UID.
    void showsUserAndEmptyList()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        QCOMPARE(f.page->userNameLabel()->text(), QStringLiteral("alice"));
        QCOMPARE(f.page->uidLabel()->text(), QStringLiteral("UID: ") + f.aliceUid());
        QVERIFY(f.page->credentialRows().isEmpty());
        QVERIFY(f.page->credentialPlaceholder()->isVisible());
        QCOMPARE(f.page->credentialPlaceholder()->text(), QStringLiteral("暂无 API 凭证，请先添加"));
        QVERIFY(!f.page->addForm()->isVisible());
        // No configuration screen is attached: the tile does nothing.
        QVERIFY(!f.page->configTile()->isEnabled());
    }

    // cachedLooksDrawn is read as a running count, so only differences between readings matter.
    void iconsAreDrawnOnceThenCopied()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        // Without this, images cached while the page was first shown could let the first grab draw
        // nothing, and the drawn > 0 check would fail.
        QPixmapCache::clear();
        const int before = cachedLooksDrawn();
        (void)f.page->grab();
        // Whatever the first grab drew on top of the emptied cache; the second grab must add
        // nothing to it.
        const int drawn = cachedLooksDrawn() - before;
        QVERIFY(drawn > 0);
        // Drawing the screen again copies the same images.
        (void)f.page->grab();
        QCOMPARE(cachedLooksDrawn() - before, drawn);
    }

    void addSucceeds()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        // The millisecond suffix makes the secret unique, so the gateway's stored secret can only
        // match this test's input.
        const QString secret = QStringLiteral("sec-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        QTest::mouseClick(f.page->addToggle(), Qt::LeftButton);
        QVERIFY(f.page->addForm()->isVisible());
        // The secret field masks its input as a password.
        QCOMPARE(f.page->secretKeyInput()->echoMode(), QLineEdit::Password);
        typeInto(f.page->nameInput(), QStringLiteral("Main"));
        typeInto(f.page->apiKeyInput(), kLongKey);
        typeInto(f.page->secretKeyInput(), secret);
        chooseAccountType(f.page->accountTypeBox(), QStringLiteral("portfolio"));
        QTest::mouseClick(f.page->saveButton(), Qt::LeftButton);

        // Saving is asynchronous; the row appears once the add request and the reload have
        // finished.
        QTRY_COMPARE(f.page->credentialRows().size(), 1);
        CredentialRow* row = f.page->credentialRows().first();
        QCOMPARE(row->badgeText(), QStringLiteral("统一账户"));
        // Worked example: kLongKey "AKAKAKAK0123456789ZZZZZZZZ" keeps "AKAKAKAK" and "ZZZZZZZZ",
        // and the ten middle characters become "...".
        QCOMPARE(row->maskedText(), QStringLiteral("AKAKAKAK...ZZZZZZZZ"));
        // What the gateway registered is what was typed.
        const auto creds = f.gateway().credentialsOf(f.aliceUid());
        QCOMPARE(creds.size(), 1);
        QCOMPARE(creds.first().secretKey, secret);
        QCOMPARE(creds.first().accountType, QStringLiteral("portfolio"));
        // The row carries the gateway's id, which ties what is shown to the record on the server.
        QCOMPARE(row->keyId(), creds.first().id);

        // The form is emptied, closed and back to the standard type.
        QVERIFY(f.page->secretKeyInput()->text().isEmpty());
        QVERIFY(f.page->apiKeyInput()->text().isEmpty());
        QVERIFY(f.page->nameInput()->text().isEmpty());
        // The secret is emptied in the state as well as in the widget.
        QVERIFY(f.page->state()->secretKey().isEmpty());
        QVERIFY(!f.page->addForm()->isVisible());
        // The account type falls back to "standard" in both the state and the combo box, so the
        // next add does not inherit "portfolio".
        QCOMPARE(f.page->state()->accountType(), QStringLiteral("standard"));
        QCOMPARE(f.page->accountTypeBox()->currentData().toString(), QStringLiteral("standard"));

        // It becomes the selected credential everywhere.
        QTRY_VERIFY(f.keys()->bnKey().has_value());
        QCOMPARE(f.keys()->bnKey()->id, creds.first().id);
        QTRY_VERIFY(row->isSelected());
    }

    // A refused add is reported; what was typed stays for a retry except the
    // secret, which is not kept once sent.
    void refusedAddKeepsTheForm()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        // Opens the form through the state rather than the toggle button; the rest of the input is
        // still typed.
        f.page->state()->toggleAddForm();
        // A blank name is accepted and sent as typed; this gateway refuses it.
        typeInto(f.page->nameInput(), QStringLiteral("   "));
        typeInto(f.page->apiKeyInput(), kLongKey);
        typeInto(f.page->secretKeyInput(), QStringLiteral("sent-secret"));
        chooseAccountType(f.page->accountTypeBox(), QStringLiteral("portfolio"));
        QTest::mouseClick(f.page->saveButton(), Qt::LeftButton);

        // The gateway's refusal text reaches the message bar unchanged.
        QTRY_COMPARE(f.messageShown(), QStringLiteral("缺少字段: name"));
        QVERIFY(f.page->addForm()->isVisible());
        QCOMPARE(f.page->nameInput()->text(), QStringLiteral("   "));
        QCOMPARE(f.page->apiKeyInput()->text(), kLongKey);
        // The secret is dropped from both the widget and the state, while the name, key and
        // account type are kept in both.
        QCOMPARE(f.page->secretKeyInput()->text(), QString());
        QCOMPARE(f.page->state()->secretKey(), QString());
        QCOMPARE(f.page->state()->accountType(), QStringLiteral("portfolio"));
        QCOMPARE(f.page->accountTypeBox()->currentData().toString(), QStringLiteral("portfolio"));
        // The refused add registers nothing on the gateway.
        QVERIFY(f.gateway().credentialsOf(f.aliceUid()).isEmpty());
    }

    // Each row leaves exactly one of the three required fields empty.
    void incompleteFormIsNotSent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("apiKey");
        QTest::addColumn<QString>("secret");
        QTest::newRow("no name") << "" << "k" << "s";
        QTest::newRow("no api key") << "n" << "" << "s";
        QTest::newRow("no secret") << "n" << "k" << "";
    }
    // Calls addKey on the state directly and awaits it, so the check runs without the save button.
    // The form stays open, the name is kept and the gateway's list stays empty.
    void incompleteFormIsNotSent()
    {
        QFETCH(QString, name);
        QFETCH(QString, apiKey);
        QFETCH(QString, secret);
        Fixture f;
        QVERIFY(f.openAsAlice());
        MePageState* state = f.page->state();
        state->toggleAddForm();
        state->setName(name);
        state->setApiKey(apiKey);
        state->setSecretKey(secret);
        // The spy is created after the setters, so it counts only what addKey emits.
        QSignalSpy errors(state, &MePageState::errorMessage);
        await(state->addKey());
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("请填写完整的 API Key 信息"));
        QVERIFY(state->showAddForm());
        QCOMPARE(state->name(), name);
        QVERIFY(f.gateway().credentialsOf(f.aliceUid()).isEmpty());
    }

    void deleteAsksFirst()
    {
        Fixture f;
        // Added before the page opens, so its first load already lists the credential.
        const QString id = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                     QStringLiteral("s1"));
        QVERIFY(f.openAsAlice());
        QCOMPARE(f.page->credentialRows().size(), 1);
        // Waits until the store has selected the credential, so later checks start from a settled
        // state.
        QTRY_VERIFY(f.keys()->bnKey().has_value());

        // Cancelled: nothing is deleted.
        QTest::mouseClick(f.page->credentialRows().first()->deleteButton(), Qt::LeftButton);
        QDialog* dialog = f.openDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("确认删除"));
        // Drawn inside the window over the dimmed page, not as a window of its own.
        QVERIFY(!dialog->isWindow());
        // The dialog covers the whole window rectangle.
        QCOMPARE(dialog->geometry(), f.page->window()->rect());
        // Esc and Enter both answer no.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Escape);
        QTRY_VERIFY(!f.openDialog());
        QTest::mouseClick(f.page->credentialRows().first()->deleteButton(), Qt::LeftButton);
        dialog = f.openDialog();
        QVERIFY(dialog);
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Return);
        QTRY_VERIFY(!f.openDialog());
        // Neither Esc nor Enter deleted anything.
        QVERIFY(f.gateway().credential(id).has_value());
        QTest::mouseClick(f.page->credentialRows().first()->deleteButton(), Qt::LeftButton);
        dialog = f.openDialog();
        QVERIFY(dialog);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
        QTRY_VERIFY(!f.openDialog());
        // Reloads from the gateway, so the single row reflects the server rather than what the
        // page last held.
        await(f.page->state()->loadKeys());
        QCOMPARE(f.page->credentialRows().size(), 1);
        QVERIFY(f.gateway().credential(id).has_value());

        // Confirmed: gone from the gateway and the list.
        QTest::mouseClick(f.page->credentialRows().first()->deleteButton(), Qt::LeftButton);
        dialog = f.openDialog();
        QVERIFY(dialog);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
        QTRY_VERIFY(f.page->credentialRows().isEmpty());
        QTRY_COMPARE(f.page->credentialPlaceholder()->text(), QStringLiteral("暂无 API 凭证，请先添加"));
        QVERIFY(!f.gateway().credential(id).has_value());
        // The store keeps the deleted selection until another one is picked.
        QTRY_VERIFY(f.keys()->keys().isEmpty());
        QCOMPARE(f.keys()->bnKey()->id, id);
    }

    // The account list takes only the newest load's list: an older one that
    // comes back last cannot show a credential deleted since.
    void olderListArrivingLastIsDropped()
    {
        Fixture f;
        const QString id = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey,
                                                     QStringLiteral("s1"));
        QVERIFY(f.openAsAlice());
        QTRY_VERIFY(f.keys()->bnKey().has_value());  // the store's own load is over
        auto& server = f.env.sandbox().server();
        const QString path = QStringLiteral("/azelapi/velmar/keys");
        // A status of 200 with a canned body makes this the reply to the next list request: a list
        // naming a credential the gateway does not have.
        server.setFailure(path, 200, R"([{"id":"GONE1","name":"Gone","apiKey":"AKGONE0000000001"}])");
        // The delay makes this older load answer after the newer one started below.
        server.setDelay(path, 400);
        const int asked = server.requestCount(path);
        QCoro::Task<> older = f.page->state()->loadKeys();
        // Waits until the older request has reached the server while the fault is in place;
        // clearing faults earlier could hand it the real list.
        QTRY_VERIFY(server.requestCount(path) > asked);
        server.clearFaults();
        // The newer load gets the real list without delay and finishes first; the older one then
        // finishes last, 400 ms after it was sent.
        await(f.page->state()->loadKeys());
        await(std::move(older));
        QCOMPARE(f.page->state()->keyMaps().size(), 1);
        QCOMPARE(f.page->state()->keyMaps().first().value("id").toString(), id);
        // The dropped older load does not leave the loading flag set.
        QVERIFY(!f.page->state()->loading());
        QTRY_COMPARE(f.page->credentialRows().size(), 1);
    }

    void logoutFailureIsShown()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        // This switch makes the gateway refuse the sign-out.
        f.gateway().switches().failLogout = true;
        QTest::mouseClick(f.page->logoutButton(), Qt::LeftButton);
        QTRY_COMPARE(f.messageShown(), QStringLiteral("logout failed"));
        // The button is back for another try.
        QVERIFY(!f.page->loggingOut());
        // After the failure the button is enabled again with its normal label, the user is still
        // signed in and the name stays.
        QVERIFY(f.page->logoutButton()->isEnabled());
        QCOMPARE(f.page->logoutButton()->text(), QStringLiteral("退出登录"));
        QVERIFY(f.ctx->auth()->isLoggedIn());
        QCOMPARE(f.page->userNameLabel()->text(), QStringLiteral("alice"));
    }

    // A slow sign-out: the button shows it is working and a second click sends nothing.
    void logoutRunsOnce()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        auto& server = f.env.sandbox().server();
        // 800 ms keeps the sign-out in flight while the extra clicks below happen.
        server.setDelay(QStringLiteral("/azelapi/logout"), 800);
        const int before = server.requestCount(QStringLiteral("/azelapi/logout"));
        QPushButton* button = f.page->logoutButton();
        QTest::mouseClick(button, Qt::LeftButton);
        // Clicking immediately sets the working state: a busy label and a disabled button.
        QVERIFY(f.page->loggingOut());
        QCOMPARE(button->text(), QStringLiteral("正在退出..."));
        QVERIFY(!button->isEnabled());
        // Single and double clicks on the disabled button.
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseDClick(button, Qt::LeftButton);
        // A click that reaches the handler some other way is ignored too.
        Q_EMIT button->clicked();
        QTRY_VERIFY_WITH_TIMEOUT(!f.ctx->auth()->isLoggedIn(), 5000);
        // Gives a second request, if one had been sent, time to reach the server before counting.
        QTest::qWait(200);
        // Exactly one sign-out request, whatever the number of clicks.
        QCOMPARE(server.requestCount(QStringLiteral("/azelapi/logout")), before + 1);
    }

    void logoutSucceeds()
    {
        Fixture f;
        f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("Main"), kLongKey, QStringLiteral("s1"));
        QVERIFY(f.openAsAlice());
        QTRY_VERIFY(f.keys()->bnKey().has_value());
        QTest::mouseClick(f.page->logoutButton(), Qt::LeftButton);
        QTRY_VERIFY(!f.ctx->auth()->isLoggedIn());
        // After sign-out the labels fall back to their placeholder texts, the store loses both its
        // list and its selection, and no message is shown.
        QCOMPARE(f.page->userNameLabel()->text(), QStringLiteral("用户"));
        QCOMPARE(f.page->uidLabel()->text(), QStringLiteral("UID: -"));
        QVERIFY(f.keys()->keys().isEmpty());
        QVERIFY(!f.keys()->bnKey());
        QVERIFY(f.messageShown().isEmpty());
    }

    // The framed row is the store's selection, whoever changes it.
    void highlightFollowsSelection()
    {
        Fixture f;
        const QString a = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("A"), kLongKey, QStringLiteral("s1"));
        const QString b = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("B"), QStringLiteral("short"),
                                                    QStringLiteral("s2"), QStringLiteral("portfolio"));
        QVERIFY(f.openAsAlice());
        // A selector on the same store, standing in for one on another screen.
        CredentialSelector selector(f.keys());
        QTRY_VERIFY(f.keys()->bnKey().has_value());
        const auto rows = f.page->credentialRows();
        QCOMPARE(rows.size(), 2);
        // A short key shows the gateway's own masked form, never the key.
        const QString gatewayMask = f.page->state()->keyMaps().at(1).value(QLatin1String("apiKeyMasked")).toString();
        QVERIFY(!gatewayMask.isEmpty());
        QCOMPARE(rows[1]->maskedText(), gatewayMask);
        // B was added as "portfolio" and A as the default type, so the badges differ.
        QCOMPARE(rows[1]->badgeText(), QStringLiteral("统一账户"));
        QCOMPARE(rows[0]->badgeText(), QStringLiteral("标准合约"));
        // The row of the first credential starts out framed.
        QTRY_VERIFY(rows[0]->isSelected());
        QVERIFY(!rows[1]->isSelected());

        // Changing the store's selection directly updates the rows and the selector at once, with
        // no wait.
        f.keys()->setBnKey(*f.keys()->findKey(b));
        QVERIFY(!rows[0]->isSelected());
        QVERIFY(rows[1]->isSelected());
        QCOMPARE(selector.currentId(), b);

        // A pick in the selector (as the other screens offer it) moves the frame back.
        QCOMPARE(selector.count(), 2);
        QCOMPARE(selector.itemText(0), QStringLiteral("A"));
        QSignalSpy picked(&selector, &CredentialSelector::picked);
        // A pick in the selector emits picked once and moves the store's selection and the frame.
        selector.pick(a);
        QCOMPARE(picked.count(), 1);
        QCOMPARE(f.keys()->bnKey()->id, a);
        QVERIFY(rows[0]->isSelected());
        QVERIFY(!rows[1]->isSelected());
    }

    void selectorHiddenWhileEmpty()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        QWidget host;
        auto* selector = new CredentialSelector(f.keys(), &host);
        host.show();
        // The host is shown, but the selector stays hidden while the store has no keys.
        QVERIFY(!selector->isVisible());
        f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("A"), kLongKey, QStringLiteral("s1"));
        // The credential is added on the gateway; only the store's reload makes it appear.
        await(f.keys()->autoLoadKeys());
        QVERIFY(selector->isVisible());
        QCOMPARE(selector->count(), 1);
        f.keys()->clear();
        QVERIFY(!selector->isVisible());
        // Clearing the store hides the selector and leaves it with no current id.
        QCOMPARE(selector->currentId(), QString());
    }

    // Keys and the opened list pick like a combo box; a refused pick and a list
    // that changes under an open menu leave nothing stale on display.
    void selectorPicksByKeyAndList()
    {
        Fixture f;
        const QString a = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("A"), kLongKey, QStringLiteral("s1"));
        const QString b = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("B&C"), QStringLiteral("short"),
                                                    QStringLiteral("s2"));
        QVERIFY(f.openAsAlice());
        // Loaded before the selector is built, so it starts with both entries and the first as
        // current.
        await(f.keys()->autoLoadKeys());
        QWidget host;
        auto* selector = new CredentialSelector(f.keys(), &host);
        host.show();
        host.activateWindow();
        // An active window is needed for the key clicks below to reach the selector.
        QVERIFY(QTest::qWaitForWindowActive(&host));
        QCOMPARE(selector->currentId(), a);
        QSignalSpy picked(selector, &CredentialSelector::picked);

        // Down steps to the next entry and selects it everywhere; at the end it stays.
        QTest::keyClick(selector, Qt::Key_Down);
        QCOMPARE(f.keys()->bnKey()->id, b);
        QTest::keyClick(selector, Qt::Key_Down);
        // Down on the last entry emits nothing, so picked is still 1.
        QCOMPARE(picked.count(), 1);
        QTest::keyClick(selector, Qt::Key_Up);
        QCOMPARE(f.keys()->bnKey()->id, a);
        QCOMPARE(picked.count(), 2);

        // The opened list: names as they are ("&" is no shortcut marker), the current one active.
        QTest::keyClick(selector, Qt::Key_Space);
        QMenu* menu = selector->popup();
        QVERIFY(menu);
        // Shown as a user would see it, before it is used.
        QTest::qWait(20);
        QVERIFY(menu->isVisible());
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), 2);
        // The "&" is doubled so the menu shows it literally instead of as a shortcut marker.
        QCOMPARE(actions[1]->text(), QStringLiteral("B&&C"));
        // The current entry, A, is the active one when the menu opens.
        QCOMPARE(menu->activeAction(), actions[0]);
        actions[1]->trigger();
        menu->close();
        QCOMPARE(f.keys()->bnKey()->id, b);
        QCOMPARE(selector->currentId(), b);
        QCOMPARE(picked.count(), 3);

        // The press that closes the list (handed to the box again) does not
        // reopen it; a later press does.
        selector->showPopup();
        QTest::qWait(20);
        QVERIFY(selector->popup());
        selector->popup()->close();
        QTest::mouseClick(selector, Qt::LeftButton);
        QTRY_VERIFY(!selector->popup());
        // The wait keeps the next press apart from the one that closed the list.
        QTest::qWait(200);
        QTest::mouseClick(selector, Qt::LeftButton);
        QVERIFY(selector->popup());
        QTest::qWait(20);
        selector->popup()->close();
        QTest::qWait(200);

        // A refused pick keeps the selection and shows it.
        selector->setPickGuard([](const ApiKey&) { return false; });
        QTest::keyClick(selector, Qt::Key_Up);
        QCOMPARE(f.keys()->bnKey()->id, b);
        QCOMPARE(selector->currentId(), b);
        QCOMPARE(picked.count(), 3);

        // A new list closes an open menu: its entries may be gone.
        selector->showPopup();
        QPointer<QMenu> open = selector->popup();
        QVERIFY(open);
        QTest::qWait(20);
        QVERIFY(open && open->isVisible());
        // A list holding only A: the open menu is deleted (the QPointer becomes null), and the
        // selector falls back to A because B is gone.
        f.keys()->applyKeyList(QJsonArray{QJsonObject{{QStringLiteral("id"), a}, {QStringLiteral("name"), QStringLiteral("A")}}});
        QTRY_VERIFY(!open);
        QCOMPARE(selector->count(), 1);
        QCOMPARE(selector->currentId(), a);
    }

    void selectorShowsACutNameWholeOnHover()
    {
        Fixture f;
        const QString longName = QStringLiteral("Main account for the perpetual strategies");
        f.gateway().addCredential(QStringLiteral("alice"), longName, kLongKey, QStringLiteral("s1"));
        const QString b = f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("B"), QStringLiteral("short"),
                                                    QStringLiteral("s2"));
        QVERIFY(f.openAsAlice());
        await(f.keys()->autoLoadKeys());
        QWidget host;
        auto* selector = new CredentialSelector(f.keys(), &host);
        // Too narrow for the long name.
        selector->setFixedWidth(selector->sizeHint().width() / 2);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The tooltip is rich text, so it is converted to plain text before comparing. The
        // accessible name always holds the full name.
        QCOMPARE(QTextDocumentFragment::fromHtml(selector->toolTip()).toPlainText(), longName);
        QCOMPARE(selector->accessibleName(), longName);
        // A name that fits needs no tip.
        selector->pick(b);
        QCOMPARE(selector->toolTip(), QString());
        QCOMPARE(selector->accessibleName(), QStringLiteral("B"));
        // Nor does the long one once the box is wide enough.
        selector->setFixedWidth(selector->sizeHint().width());
        // The long name was added first, so it is the first key.
        selector->pick(f.keys()->keys().first().id);
        QCOMPARE(selector->accessibleName(), longName);
        QCOMPARE(selector->toolTip(), QString());
    }

    // Names are the service's text: shown as written (never as markup), cut to
    // the room a row has so that every row's delete button stays in sight.
    void credentialNamesStayInTheirRow_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("long latin") << QStringLiteral("Binance_Main_Account_Subaccount_Futures_2026");
        QTest::newRow("long chinese") << QStringLiteral("主账户永续合约策略专用子账户凭证名称非常长的名字");
        // 300 copies of one wide letter.
        QTest::newRow("300 characters") << QString(300, QLatin1Char('W'));
        // Markup that would render as bold text and an image if it were interpreted.
        QTest::newRow("markup") << QStringLiteral("<b>Main</b><img src=\"/etc/hostname\">");
    }
    void credentialNamesStayInTheirRow()
    {
        QFETCH(QString, name);
        Fixture f;
        f.gateway().addCredential(QStringLiteral("alice"), name, kLongKey, QStringLiteral("s1"));
        f.gateway().addCredential(QStringLiteral("alice"), QStringLiteral("B"), QStringLiteral("short"),
                                  QStringLiteral("s2"));
        QVERIFY(f.openAsAlice());
        QTRY_COMPARE(f.page->credentialRows().size(), 2);
        // Geometry is only final once the window is exposed, and the right-edge check depends on
        // it.
        QVERIFY(QTest::qWaitForWindowExposed(f.page.get()));
        for (CredentialRow* row : f.page->credentialRows()) {
            QAbstractButton* del = row->deleteButton();
            QTRY_VERIFY(del->isVisible());
            // The right edge of the delete button, in page coordinates.
            const int right = del->mapTo(f.page.get(), QPoint(del->width(), 0)).x();
            QVERIFY2(right <= f.page->width(), qPrintable(QStringLiteral("%1 > %2").arg(right).arg(f.page->width())));
            // Plain-text format keeps markup in names shown as characters.
            QCOMPARE(row->nameLabel()->textFormat(), Qt::PlainText);
        }
        CredentialRow* first = nullptr;
        for (CredentialRow* row : f.page->credentialRows())
            if (row->nameLabel()->accessibleName() == name)
                first = row;
        QVERIFY(first);
        const QString shown = first->nameLabel()->text();
        QVERIFY(!shown.isEmpty());
        // The name may fit, in which case there is nothing more to check.
        if (shown != name) {
            // Cut: the start of the name with an ellipsis, the whole name on hover.
            QVERIFY(shown.endsWith(QChar(0x2026)));
            // Worked example: a shown "Binance_Main…" with its ellipsis removed must be the start
            // of the full name.
            QVERIFY(name.startsWith(shown.chopped(1)));
            QCOMPARE(QTextDocumentFragment::fromHtml(first->nameLabel()->toolTip()).toPlainText(), name);
        }
    }

    void configTileOpensTheConfigurationPage()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        QPointer<QWidget> body;
        // The factory runs on the click; the QPointer lets the test see when the body is
        // destroyed.
        f.page->setConfigPageFactory([&body] {
            body = new QLabel(QStringLiteral("config"));
            return body.data();
        });
        // Attaching a factory enables the tile that was disabled in the first test.
        QVERIFY(f.page->configTile()->isEnabled());
        QTest::mouseClick(f.page->configTile(), Qt::LeftButton);
        QVERIFY(f.page->pushedPage());
        QVERIFY(body && body->isVisible());
        // The pushed page fills the window's whole rectangle.
        QCOMPARE(f.page->pushedPage()->geometry(), f.page->window()->rect());
        auto* back = f.page->pushedPage()->findChild<QAbstractButton*>(QStringLiteral("backButton"));
        QVERIFY(back);
        QTest::mouseClick(back, Qt::LeftButton);
        QTRY_VERIFY(!f.page->pushedPage());
        // Going back destroys the factory's widget, so the QPointer becomes null.
        QVERIFY(!body);
    }

    // The pushed page covers the tab: Tab and Shift+Tab cycle through its own
    // controls and never reach the hidden ones beneath (sign-out among them).
    void tabStaysInsideThePushedPage()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        f.page->setConfigPageFactory([] {
            auto* body = new QWidget;
            auto* layout = new QVBoxLayout(body);
            for (int i = 0; i < 3; ++i)
                layout->addWidget(new QLineEdit(body));
            return body;
        });
        QTest::mouseClick(f.page->configTile(), Qt::LeftButton);
        QWidget* pushed = f.page->pushedPage();
        QVERIFY(pushed);
        pushed->findChild<QLineEdit*>()->setFocus();
        // Runs forward with Tab, then backward with Shift+Tab.
        for (Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
            QSet<QWidget*> visited;
            // Twelve presses are more than the page's three edits, so focus must wrap around
            // within the page.
            for (int i = 0; i < 12; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, mods);
                QWidget* focused = QApplication::focusWidget();
                QVERIFY(focused);
                QVERIFY2(pushed->isAncestorOf(focused), focused->metaObject()->className());
                visited.insert(focused);
            }
            // At least three distinct widgets, so focus really moved instead of staying put.
            QVERIFY(visited.size() >= 3);  // it does move, through the page's controls
        }
    }

    void updateSectionSitsAboveLogout()
    {
        Fixture f;
        QVERIFY(f.openAsAlice());
        auto* section = new QLabel(QStringLiteral("version panel"));
        section->setFixedHeight(60);
        // The page takes the section in and shows it; the test reads positions only after it is
        // visible.
        f.page->setUpdateSection(section);
        QTRY_VERIFY(section->isVisible());
        const auto yOf = [&](QWidget* w) { return w->mapTo(f.page.get(), QPoint(0, 0)).y(); };
        // Vertical positions mapped to page coordinates: configuration tile, then the section,
        // then the sign-out button.
        QVERIFY(yOf(f.page->configTile()) < yOf(section));
        QVERIFY(yOf(section) < yOf(f.page->logoutButton()));
        QPointer<QLabel> first(section);
        // Replacing the section destroys the previous one.
        f.page->setUpdateSection(new QLabel(QStringLiteral("replacement")));
        QTRY_VERIFY(!first);
    }
};

// Creates the application and runs every test slot. The moc include is needed because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_MAIN(MePageTest)
#include "me_page_test.moc"
