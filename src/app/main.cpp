#include "app/app_context.h"
#include "app/config.h"
#include "app/velmar_app.h"
#include "theme/app_theme.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before any window system is touched, so it works headless
    // (packaging checks run it from an unpacked package).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Velmar %s (build %d)\n", VELMAR_VERSION, VELMAR_BUILD_NUMBER);
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmar"));
    QApplication::setOrganizationName(QStringLiteral("Velmar"));
    QApplication::setApplicationVersion(QStringLiteral(VELMAR_VERSION));
    const velmar::AppConfig config = velmar::AppConfig::fromArguments(QApplication::arguments());
    velmar::theme::applyDark(app);
    velmar::AppContext ctx(config);
    velmar::VelmarApp root(ctx);
    root.show();
    return QApplication::exec();
}
