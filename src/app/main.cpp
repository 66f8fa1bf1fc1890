#include "app/app_context.h"
#include "app/config.h"
#include "app/velmar_app.h"
#include "theme/app_theme.h"

#include <QApplication>

int main(int argc, char** argv)
{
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
