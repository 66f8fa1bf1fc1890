#pragma once

// Renders screens against an in-process sandbox into PNG files. Each scene is
// a function registered with VELMAR_SCREENSHOT_SCENE in its own source file.

#include "support/test_env.h"

#include <QSize>
#include <QString>
#include <functional>

class QWidget;

namespace velmar::shots {

class Shot {
public:
    Shot(test::TestEnv& env, QString outDir) : m_env(env), m_outDir(std::move(outDir)) {}
    test::TestEnv& env() { return m_env; }
    // Shows `w` at the phone-like window size (or `size`), lets it paint and
    // writes <outDir>/<fileName>.
    void save(QWidget* w, const QString& fileName, QSize size = {460, 860});
    // Runs the event loop until `done` holds or `ms` pass.
    bool waitFor(const std::function<bool()>& done, int ms = 8000);
    void settle(int ms = 300);
    QStringList written() const { return m_written; }

private:
    test::TestEnv& m_env;
    QString m_outDir;
    QStringList m_written;
};

using SceneFn = void (*)(Shot&);
bool registerScene(const char* name, SceneFn fn);

} // namespace velmar::shots

#define VELMAR_SCREENSHOT_SCENE(id)                                                     \
    static void id##_scene(::velmar::shots::Shot& shot);                                \
    static const bool id##_registered = ::velmar::shots::registerScene(#id, &id##_scene); \
    static void id##_scene(::velmar::shots::Shot& shot)
