#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QStackedLayout;

namespace velmar {

class AppContext;
class AuthGate;
class DashboardPage;
class HomePage;

// Starts the HTTP client once; shows a spinner, then the login gate, or the
// failure screen when start-up fails.
class BootstrapGate : public QWidget {
    Q_OBJECT
public:
    BootstrapGate(AppContext& ctx, std::function<void(QWidget*)> updateCheck, QWidget* parent = nullptr);
    AuthGate* authGate() const { return m_authGate; }
    bool failed() const { return m_failed; }

private:
    void start();
    void showFailure(const QString& error);

    AppContext& m_ctx;
    std::function<void(QWidget*)> m_updateCheck;
    QStackedLayout* m_stack;
    QPointer<AuthGate> m_authGate;
    bool m_started = false;
    bool m_failed = false;
};

// Shows the waiting screen, the login screen or the home screen after the
// login state; schedules the credential load and the automatic update check.
class AuthGate : public QWidget {
    Q_OBJECT
public:
    using UpdateCheck = std::function<void(QWidget* context)>;
    AuthGate(AppContext& ctx, UpdateCheck autoUpdateCheck, QWidget* parent = nullptr);

    HomePage* homePage() const;
    QWidget* current() const { return m_current; }
    bool updateCheckScheduled() const { return m_updateCheckScheduled; }
    // How many credential loads the gate has started (one per sign-in).
    int credentialLoads() const { return m_credentialLoads; }

Q_SIGNALS:
    void rebuilt();

private:
    void rebuild();
    void show(QWidget* w);
    // Builds the home screen, hidden, while the first loads are out.
    void prebuildHome();
    // The home screen: the one built beforehand, else a new one.
    HomePage* takeHome();
    void dropPrebuiltHome();

    AppContext& m_ctx;
    UpdateCheck m_autoUpdateCheck;
    QStackedLayout* m_stack;
    QPointer<QWidget> m_current;
    bool m_updateCheckScheduled = false;
    bool m_homeShown = false;
    bool m_turnGivenToList = false;
    bool m_firstLoadsWaited = false;
    QPointer<DashboardPage> m_prebuiltDashboard;
    QPointer<HomePage> m_prebuiltHome;
    int m_credentialLoads = 0;
    enum class Screen { None, Waiting, Login, Home } m_screen = Screen::None;
};

// The root window. Opens where it was left (size and position kept in the
// preferences), fitted to the screen's available area; never smaller than
// 400 × 600 where the screen allows it.
class VelmarApp : public QWidget {
    Q_OBJECT
public:
    // autoUpdateCheck: what the login gate runs once per process; empty = the
    // real update flow.
    explicit VelmarApp(AppContext& ctx, AuthGate::UpdateCheck autoUpdateCheck = {}, QWidget* parent = nullptr);
    ~VelmarApp() override;
    BootstrapGate* bootstrapGate() const { return m_bootstrap; }

    // The window's size and place on first run: the design size where it fits,
    // otherwise as much of `available` as there is, centred in it.
    static QRect firstRunGeometry(const QRect& available);
    static constexpr QSize kDesignSize{460, 860};
    static constexpr QSize kMinimumSize{400, 600};

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void restoreWindow();
    void saveWindow();

    AppContext& m_ctx;
    BootstrapGate* m_bootstrap;
    class QTimer* m_saveTimer;
    bool m_closeWhenSettled = false;
};

} // namespace velmar
