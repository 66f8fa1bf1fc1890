// The secret key is sent once, in the add request, and never written, printed
// or shown by the client: not on success, not on refusal, not after a restart.

#include "pages/me_page.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "sandbox/gateway.h"
#include "states/me_page_state.h"
#include "support/test_env.h"
#include "widgets/credential_selector.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

using namespace velmar;
using velmar::test::await;

namespace {

// Every file below `dir` whose bytes hold the secret in UTF-8 or UTF-16.
QStringList filesHolding(const QString& dir, const QString& secret, int* scanned)
{
    // The secret is searched as raw bytes in two encodings, since a store may write text as UTF-8
    // or as QString's own UTF-16 units. The UTF-16 copy takes size() * 2 bytes straight from the
    // string's buffer, so it matches only files written in the host's byte order.
    const QByteArray utf8 = secret.toUtf8();
    const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    QStringList hits;
    // Hidden and System are added so that dot-files and special files are searched too, and
    // Subdirectories walks the whole tree below `dir`.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // A file that cannot be opened is skipped and not counted. This keeps `scanned` at the
        // number of files really searched, and callers require it to be above zero so an empty
        // tree cannot pass.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        ++*scanned;
        const QByteArray bytes = f.readAll();
        if (bytes.contains(utf8) || bytes.contains(utf16))
            hits << path;
    }
    return hits;
}

// Searches every label in the page's top-level window, not only the page's own children, so
// message labels parented elsewhere in the window are included. Returns the object names of the
// labels whose text holds the secret.
QStringList labelsHolding(QWidget* root, const QString& secret)
{
    QStringList hits;
    for (QLabel* l : root->window()->findChildren<QLabel*>())
        if (l->text().contains(secret))
            hits << l->objectName();
    return hits;
}

// The edit gets focus so the key clicks go to it, and it is cleared so text from an earlier
// attempt is replaced rather than appended to.
void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, text);
}

} // namespace

class SecretLeakTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before any test function, so every writable location QStandardPaths returns in
    // this process lies under its test root.
    void initTestCase()
    {
        // Settings and caches go to a test location we can search as well.
        QStandardPaths::setTestModeEnabled(true);
    }

    void secretStaysWithTheGateway()
    {
        // The recorder is created first so that messages printed during setup are also available
        // to the check at the end.
        test::MessageRecorder recorder;
        test::TestEnv env;
        QVERIFY(env.ok());
        // A fresh UUID makes the secret unique to this run, so any hit can only come from this run
        // and not from leftover files or other text.
        const QString secret = QStringLiteral("leak-") + QUuid::createUuid().toString(QUuid::Id128);
        const QString uid = env.sandbox().gateway().uidFor(QStringLiteral("alice"));

        {
            auto ctx = env.makeContext();
            QVERIFY(env.signIn(*ctx, env.alice()));
            MePage page(*ctx);
            CredentialSelector selector(ctx->keys(), &page);
            page.resize(460, 860);
            page.show();
            // Waits for the page's first load to finish so the clicks below act on a settled form.
            QTRY_VERIFY(!page.state()->loading());

            // First a refused add (blank name), then the corrected one.
            QTest::mouseClick(page.addToggle(), Qt::LeftButton);
            // A name of only spaces is expected to make the save be refused, and the message label
            // awaited below confirms it.
            typeInto(page.nameInput(), QStringLiteral("  "));
            typeInto(page.apiKeyInput(), QStringLiteral("AKAKAKAK0123456789ZZZZZZZZ"));
            typeInto(page.secretKeyInput(), secret);
            QTest::mouseClick(page.saveButton(), Qt::LeftButton);
            // A message label appearing shows that the refusal has been handled before the labels
            // are searched.
            QTRY_VERIFY(!page.window()->findChildren<QLabel*>(QStringLiteral("messageText")).isEmpty());
            QCOMPARE(labelsHolding(&page, secret), QStringList());

            // The refused secret is not kept: it is typed again.
            QCOMPARE(page.secretKeyInput()->text(), QString());
            // Only the name and the secret are typed again, because the API key is expected to
            // still be in its field from the refused attempt.
            typeInto(page.nameInput(), QStringLiteral("Main"));
            typeInto(page.secretKeyInput(), secret);
            QTest::mouseClick(page.saveButton(), Qt::LeftButton);
            QTRY_COMPARE(page.credentialRows().size(), 1);
            QCOMPARE(page.secretKeyInput()->text(), QString());
            // Waits until the key provider has a selected credential before the gateway and the
            // disk are inspected.
            QTRY_VERIFY(ctx->keys()->bnKey().has_value());

            // The secret did reach the gateway, exactly once.
            const auto creds = env.sandbox().gateway().credentialsOf(uid);
            QCOMPARE(creds.size(), 1);
            QCOMPARE(creds.first().secretKey, secret);
            QCOMPARE(labelsHolding(&page, secret), QStringList());

            // Picking the credential runs through the selector's own handling, so whatever it
            // stores is already on disk for the scan below.
            selector.pick(creds.first().id);
            // Signed in, the cookie store holds the login: the search has something to read.
            int scanned = 0;
            QCOMPARE(filesHolding(env.dataDir(), secret, &scanned), QStringList());
            QVERIFY(scanned > 0);
            QTest::mouseClick(page.logoutButton(), Qt::LeftButton);
            QTRY_VERIFY(!ctx->auth()->isLoggedIn());
        }

        // Restart over the same data directory, sign in again, delete the credential.
        {
            // A new context over the same data directory stands in for a restart. The credential
            // must come back from the gateway without the secret.
            auto ctx = env.makeContext();
            QVERIFY(env.signIn(*ctx, env.alice()));
            await(ctx->keys()->autoLoadKeys());
            QCOMPARE(ctx->keys()->keys().size(), 1);
            MePage page(*ctx);
            page.resize(460, 860);
            page.show();
            QTRY_COMPARE(page.credentialRows().size(), 1);
            QCOMPARE(labelsHolding(&page, secret), QStringList());
            QTest::mouseClick(page.credentialRows().first()->deleteButton(), Qt::LeftButton);
            // The delete button opens a confirmation dialog parented to the page, and the
            // credential is removed only after its confirm button is clicked.
            auto* dialog = page.findChild<QDialog*>(QStringLiteral("confirmDeleteDialog"));
            QVERIFY(dialog);
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
            QTRY_VERIFY(page.credentialRows().isEmpty());
            QTest::mouseClick(page.logoutButton(), Qt::LeftButton);
            QTRY_VERIFY(!ctx->auth()->isLoggedIn());
        }

        // After both sessions and the delete, the data directory and the standard app locations
        // are searched one last time.
        int scanned = 0;
        QCOMPARE(filesHolding(env.dataDir(), secret, &scanned), QStringList());
        for (auto location : {QStandardPaths::AppDataLocation, QStandardPaths::AppConfigLocation,
                              QStandardPaths::GenericConfigLocation, QStandardPaths::CacheLocation}) {
            const QString dir = QStandardPaths::writableLocation(location);
            // A location is skipped when it is empty or when nothing has created it.
            if (!dir.isEmpty() && QFileInfo::exists(dir))
                QCOMPARE(filesHolding(dir, secret, &scanned), QStringList());
        }

        const QStringList printed = recorder.messages();
        // Each recorded message is checked, and a failure shows the first 80 characters of the
        // line that held the secret.
        for (const QString& line : printed)
            QVERIFY2(!line.contains(secret), qPrintable(QStringLiteral("printed: ") + line.left(80)));
    }
};

// QTEST_MAIN builds a full application object, which this test needs because it shows widgets.
QTEST_MAIN(SecretLeakTest)
#include "secret_leak_test.moc"
