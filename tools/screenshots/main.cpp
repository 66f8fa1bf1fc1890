/*
 * Runs the registered screenshot scenes, or only those named on the command line, and prints the
 * path of each PNG written. Scenes add themselves to a name-keyed map during static initialization
 * through registerScene. main walks that map, builds a fresh TestEnv and Shot for each selected
 * scene and calls its function. Shot::save shows the widget, waits briefly, then grabs its whole
 * window into the output directory and records each path written.
 */
#include "screenshot.h"

#include "theme/app_theme.h"

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWidget>
#include <map>

namespace velmar::shots {

// A function-local static is built on first use, so registrations from other files' static
// initializers find it ready.
static std::map<std::string, SceneFn>& registry()
{
    static std::map<std::string, SceneFn> scenes;
    return scenes;
}

bool registerScene(const char* name, SceneFn fn)
{
    // A duplicate name replaces the earlier function. The true return lets a static bool be
    // initialized with the call.
    registry()[name] = fn;
    return true;
}

bool Shot::waitFor(const std::function<bool()>& done, int ms)
{
    return QTest::qWaitFor(done, ms);
}

void Shot::settle(int ms)
{
    QTest::qWait(ms);
}

void Shot::save(QWidget* w, const QString& fileName, QSize size)
{
    // Only top-level widgets are resized. The grab always covers w's window, so a child widget's
    // shot is the whole window.
    if (w->isWindow())
        w->resize(size);
    w->show();
    settle(150);
    const QString path = QDir(m_outDir).filePath(fileName);
    // A failed write only warns and does not count toward main's exit code.
    if (w->window()->grab().save(path))
        m_written << path;
    else
        qWarning("could not write %s", qPrintable(path));
}

} // namespace velmar::shots

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    velmar::theme::applyDark(app);
    QStringList args = app.arguments().mid(1);
    QString out = QStringLiteral("docs/screenshots");
    // Only the first --out that has a value is used. Both arguments are removed, so what remains
    // is scene names.
    if (const int i = args.indexOf(QStringLiteral("--out")); i >= 0 && i + 1 < args.size()) {
        out = args[i + 1];
        args.remove(i, 2);
    }
    QDir().mkpath(out);
    int failures = 0;
    // std::map iterates in name order, so scenes run alphabetically.
    for (const auto& [name, fn] : velmar::shots::registry()) {
        const QString scene = QString::fromStdString(name);
        // With no names given, every scene runs. Names that match no scene are ignored.
        if (!args.isEmpty() && !args.contains(scene))
            continue;
        velmar::test::TestEnv env;
        if (!env.ok()) {
            ++failures;
            continue;
        }
        velmar::shots::Shot shot(env, out);
        fn(shot);
        for (const QString& p : shot.written())
            std::printf("%s\n", qPrintable(p));
    }
    // Only environments that failed to start make the exit code 1.
    return failures ? 1 : 0;
}
