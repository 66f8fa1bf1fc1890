#include "app/velmar_app.h"

#include "app/app_context.h"
#include "pages/dashboard_page.h"
#include "pages/home_page.h"
#include "pages/login_page.h"
#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "services/api_client.h"
#include "services/cookie_store.h"
#include "theme/app_theme.h"
#include "utils/preferences.h"
#include "widgets/charts/chart_canvas.h"
#include "widgets/message_bar.h"
#include "widgets/spinner.h"

#include "widgets/app_update_flow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace velmar {

namespace {

QWidget* centred(std::initializer_list<QWidget*> children, int gap, int margin = 0)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(margin, margin, margin, margin);
    l->addStretch(1);
    bool first = true;
    for (QWidget* c : children) {
        if (!first && gap > 0)
            l->addSpacing(gap);
        first = false;
        c->setParent(w);
        l->addWidget(c, 0, Qt::AlignHCenter);
    }
    l->addStretch(1);
    return w;
}

class ErrorIcon : public QWidget {
public:
    ErrorIcon() { setFixedSize(40, 40); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::kLoss));
        p.drawEllipse(QRectF(2, 2, 36, 36));
        p.setPen(QPen(theme::color(theme::kBackground), 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(20, 11), QPointF(20, 23));
        p.drawPoint(QPointF(20, 29));
    }
};

// For measurements (VELMAR_SHOW_EACH_TAB=1): every tab shown once, a quarter
// second each, then the dashboard again (or the tab VELMAR_FINAL_TAB names), so
// that all four have been built, laid out and painted.
void showEachTabOnce(HomePage* home)
{
    const int last = std::clamp(qEnvironmentVariableIntValue("VELMAR_FINAL_TAB"), 0, 3);
    for (int i = 1; i <= 4; ++i)
        QTimer::singleShot(250 * i, home, [home, i, last] { home->setCurrentIndex(i == 4 ? last : i); });
}

} // namespace

BootstrapGate::BootstrapGate(AppContext& ctx, std::function<void(QWidget*)> updateCheck, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_updateCheck(std::move(updateCheck)), m_stack(new QStackedLayout(this))
{
    m_stack->addWidget(centred({new Spinner(36, 4)}, 0));
    // The start-up operation runs once per gate, after the first frame.
    QTimer::singleShot(0, this, &BootstrapGate::start);
}

void BootstrapGate::start()
{
    if (m_started)
        return;
    m_started = true;
    const QString error = m_ctx.api()->init();
    if (!error.isEmpty()) {
        showFailure(error);
        return;
    }
    m_authGate = new AuthGate(m_ctx, m_updateCheck, this);
    m_stack->addWidget(m_authGate);
    m_stack->setCurrentWidget(m_authGate);
}

void BootstrapGate::showFailure(const QString& error)
{
    m_failed = true;
    auto* title = new QLabel(QStringLiteral("App initialization failed"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme::font(18, QFont::DemiBold));
    auto* detail = new QLabel(error);
    detail->setTextFormat(Qt::PlainText);
    detail->setObjectName(QStringLiteral("secondary"));
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    auto* icon = new ErrorIcon;
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(24, 24, 24, 24);
    l->addStretch(1);
    l->addWidget(icon, 0, Qt::AlignHCenter);
    l->addSpacing(12);
    l->addWidget(title, 0, Qt::AlignHCenter);
    l->addSpacing(8);
    l->addWidget(detail);
    l->addStretch(1);
    m_stack->addWidget(w);
    m_stack->setCurrentWidget(w);
}

AuthGate::AuthGate(AppContext& ctx, UpdateCheck autoUpdateCheck, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_autoUpdateCheck(std::move(autoUpdateCheck)), m_stack(new QStackedLayout(this))
{
    if (!m_autoUpdateCheck) {
        m_autoUpdateCheck = [&ctx](QWidget* context) { AppUpdateFlow::check(ctx, context, false); };
    }
    connect(m_ctx.auth(), &AuthProvider::changed, this, &AuthGate::rebuild);
    // A stored login cookie: ask for the credential list while the login
    // check runs, instead of one round trip after the other. The list is
    // applied only when the check signs that user in (and after the first
    // frame of the home screen, as always).
    ApiClient* api = m_ctx.api();
    if (m_ctx.auth()->isLoading() && !api->cookieJar()->cookiesForUrl(api->urlFor(QStringLiteral("/azelapi/velmar/keys"))).isEmpty())
        m_ctx.keys()->prefetch();
    rebuild();
}

HomePage* AuthGate::homePage() const
{
    return qobject_cast<HomePage*>(m_current.data());
}

void AuthGate::show(QWidget* w)
{
    QWidget* old = m_current;
    m_current = w;
    if (m_stack->indexOf(w) < 0)
        m_stack->addWidget(w);
    m_stack->setCurrentWidget(w);
    if (old) {
        m_stack->removeWidget(old);
        old->deleteLater();
    }
}

void AuthGate::prebuildHome()
{
    // Two steps, each in its own turn of the event loop: the loads' sign replies
    // usually come in between, so their second halves are not held back by the
    // whole build.
    QTimer::singleShot(0, this, [this] {
        if (m_homeShown || m_screen != Screen::Waiting || m_prebuiltDashboard)
            return;
        // A hidden child until the home screen takes it.
        m_prebuiltDashboard = new DashboardPage(m_ctx, this);
        QTimer::singleShot(0, this, [this] {
            if (m_homeShown || m_screen != Screen::Waiting || !m_prebuiltDashboard || m_prebuiltHome)
                return;
            m_prebuiltHome = new HomePage(m_ctx, m_prebuiltDashboard.data());
            // In the stack, hidden behind the waiting screen until shown.
            m_stack->addWidget(m_prebuiltHome);
        });
    });
}

HomePage* AuthGate::takeHome()
{
    HomePage* home = m_prebuiltHome;
    if (!home)
        home = m_prebuiltDashboard ? new HomePage(m_ctx, m_prebuiltDashboard.data()) : new HomePage(m_ctx);
    m_prebuiltHome = nullptr;
    m_prebuiltDashboard = nullptr;
    return home;
}

void AuthGate::dropPrebuiltHome()
{
    // Built for a check that did not end in this user's home screen.
    delete m_prebuiltHome.data();
    delete m_prebuiltDashboard.data();
}

void AuthGate::rebuild()
{
    AuthProvider* auth = m_ctx.auth();
    if (!m_updateCheckScheduled && !auth->isLoading()) {
        m_updateCheckScheduled = true;
        // The check is over: the waiting screen has been drawn, the home screen
        // is next and its live channel soon after.
        AppContext::warmUpTls();
        // The gate lives as long as the process, so this runs at most once.
        QTimer::singleShot(0, this, [this] { m_autoUpdateCheck(this); });
    }
    if (auth->isLoading()) {
        if (m_screen != Screen::Waiting) {
            auto* spinner = new Spinner(44, 3);
            auto* label = new QLabel(QStringLiteral("正在检查登录状态..."));
            label->setTextFormat(Qt::PlainText);
            label->setFont(theme::font(13));
            label->setObjectName(QStringLiteral("secondary"));
            show(centred({spinner, label}, 16));
            m_screen = Screen::Waiting;
        }
    } else if (!auth->isLoggedIn()) {
        m_ctx.keys()->dropPrefetch();
        dropPrebuiltHome();
        m_homeShown = false;
        m_turnGivenToList = false;
        m_firstLoadsWaited = false;
        if (m_screen != Screen::Login) {
            QWidget* leaving = m_screen == Screen::Home ? m_current.data() : nullptr;
            show(new LoginPage(m_ctx));
            m_screen = Screen::Login;
            // Nothing of the previous user's screens stays laid out in memory
            // once they are gone (until then a hidden list may still prepare).
            if (leaving)
                connect(leaving, &QObject::destroyed, this, [] { charts::forgetPreparedTexts(); });
        }
    } else if (!m_homeShown && !m_turnGivenToList && m_ctx.keys()->prefetchOut()) {
        // The credential list asked for with the check is often in already but
        // not yet handled: one turn of the event loop lets it start the
        // dashboard's first loads, which then run while the home screen is built.
        m_turnGivenToList = true;
        QTimer::singleShot(0, this, &AuthGate::rebuild);
    } else if (!m_homeShown && !m_firstLoadsWaited && m_ctx.keys()->firstLoadsOut()) {
        // The dashboard's first loads take two short round trips, each handled on
        // this thread: building the home screen now would hold their second half
        // back until after its first frame, and the data would come two frames
        // later. They are waited for, a few milliseconds at most, while the home
        // screen is built behind the waiting screen.
        m_firstLoadsWaited = true;
        prebuildHome();
        auto* wait = new QTimer(this);
        wait->setSingleShot(true);
        // Whichever comes first ends the wait; the timer takes the other with it.
        auto done = [this, wait] {
            wait->deleteLater();
            wait->disconnect(this);
            QObject::disconnect(m_ctx.keys(), nullptr, wait, nullptr);
            rebuild();
        };
        connect(wait, &QTimer::timeout, this, done);
        connect(m_ctx.keys(), &KeyProvider::firstLoadsSettled, wait, done);
        wait->start(m_ctx.config().firstLoadsWaitMs);
    } else if (m_homeShown) {
        if (m_screen != Screen::Home) {
            show(takeHome());
            m_screen = Screen::Home;
        }
    } else {
        m_homeShown = true;
        QTimer::singleShot(0, this, [this] {
            if (homePage()) {
                ++m_credentialLoads;
                m_ctx.keys()->autoLoadKeys();
            }
        });
        if (m_screen != Screen::Home) {
            show(takeHome());
            m_screen = Screen::Home;
            if (qEnvironmentVariableIntValue("VELMAR_SHOW_EACH_TAB") == 1)
                showEachTabOnce(homePage());
        }
    }
    Q_EMIT rebuilt();
}

VelmarApp::VelmarApp(AppContext& ctx, AuthGate::UpdateCheck autoUpdateCheck, QWidget* parent)
    : QWidget(parent), m_ctx(ctx), m_bootstrap(nullptr), m_saveTimer(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Velmar"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    m_bootstrap = new BootstrapGate(ctx, std::move(autoUpdateCheck), this);
    l->addWidget(m_bootstrap);
    restoreWindow();
    // Moving and resizing come in bursts: store the geometry once they settle.
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(500);
    connect(m_saveTimer, &QTimer::timeout, this, &VelmarApp::saveWindow);
}

VelmarApp::~VelmarApp()
{
    if (m_saveTimer->isActive())
        saveWindow();
}

QRect VelmarApp::firstRunGeometry(const QRect& available)
{
    // Leave room for the title bar where there is some to spare.
    const int roomH = available.height() - 48;
    const int w = std::min(kDesignSize.width(), available.width());
    const int h = std::min(kDesignSize.height(), std::max(roomH, std::min(kMinimumSize.height(), available.height())));
    QRect r(0, 0, w, h);
    r.moveCenter(available.center());
    return r;
}

void VelmarApp::restoreWindow()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    setMinimumSize(std::min(kMinimumSize.width(), available.width()),
                   std::min(kMinimumSize.height(), available.height()));
    const QByteArray saved = openPreferences(m_ctx.config().supportDir)->value(QLatin1String(prefs::kWindowGeometry)).toByteArray();
    if (saved.isEmpty() || !restoreGeometry(saved)) {
        setGeometry(firstRunGeometry(available));
        return;
    }
    // Restored on a screen that has become smaller or gone: fit it again.
    if (isMaximized() || isFullScreen())
        return;
    const QRect area = (this->screen() ? this->screen() : screen)->availableGeometry();
    QRect r = geometry();
    // Too big: as big as the area allows, with room for the frame and title bar.
    if (r.width() > area.width())
        r.setWidth(std::max(minimumWidth(), area.width() - 16));
    if (r.height() > area.height())
        r.setHeight(std::max(minimumHeight(), area.height() - 48));
    r.moveLeft(std::clamp(r.left(), area.left(), std::max(area.left(), area.right() + 1 - r.width())));
    r.moveTop(std::clamp(r.top(), area.top(), std::max(area.top(), area.bottom() + 1 - r.height())));
    if (r != geometry())
        setGeometry(r);
}

void VelmarApp::saveWindow()
{
    openPreferences(m_ctx.config().supportDir)->setValue(QLatin1String(prefs::kWindowGeometry), saveGeometry());
}

void VelmarApp::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (isVisible())
        m_saveTimer->start();
}

void VelmarApp::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (isVisible())
        m_saveTimer->start();
}

void VelmarApp::closeEvent(QCloseEvent* event)
{
    // An order, a favourite, a credential or a configuration save that is out
    // ends first: quitting now could cut it off after its signing, before its
    // request has gone, with nothing said. A second close does not wait.
    ApiClient* api = m_ctx.api();
    if (api && api->writesOut() > 0 && !m_closeWhenSettled) {
        event->ignore();
        m_closeWhenSettled = true;
        const QString waiting = QStringLiteral("正在完成已发送的操作，完成后自动退出；再次关闭可立即退出");
        showPlainMessage(this, waiting);
        const quint64 failedBefore = api->failedWrites();
        connect(api, &ApiClient::writesSettled, this,
                [this, api, failedBefore, waiting] {
                    // One that did not go through keeps the window, so that the
                    // screen's own message about it is seen (or ours, when its
                    // screen says nothing); a close refused by a page waits
                    // again next time.
                    if (api->failedWrites() != failedBefore) {
                        m_closeWhenSettled = false;
                        const QString shown = shownMessage(this);
                        if (shown == waiting || shown.isEmpty())
                            showErrorMessage(this, QStringLiteral("已发送的操作未成功，已取消退出"));
                        return;
                    }
                    if (!close())
                        m_closeWhenSettled = false;
                },
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    m_saveTimer->stop();
    saveWindow();
    QWidget::closeEvent(event);
}

} // namespace velmar
