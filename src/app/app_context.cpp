#include "app/app_context.h"

#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "providers/orders_out.h"
#include "services/api_client.h"
#include "services/app_update_service.h"
#include "services/ws_service.h"

#include <QSslConfiguration>
#include <QThreadPool>
#include <mutex>

namespace velmar {

namespace {

// Whichever provider is created second makes the link; creating one never creates
// the other. The next user must never see, nor act for, the previous user's credentials.
void linkSignOut(AuthProvider* auth, KeyProvider* keys)
{
    if (auth && keys)
        QObject::connect(auth, &AuthProvider::signedOut, keys, &KeyProvider::clear);
}

void linkSignOut(AuthProvider* auth, OrdersOut* orders)
{
    if (auth && orders)
        QObject::connect(auth, &AuthProvider::signedOut, orders, &OrdersOut::clear);
}

} // namespace

AppContext::AppContext(AppConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_api(new ApiClient(m_config, this))
{
}

void AppContext::warmUpTls()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QThreadPool::globalInstance()->start([] { (void)QSslConfiguration::defaultConfiguration(); });
    });
}

AppContext::~AppContext()
{
    // Users of the client first, so that requests cut short by the client's
    // end find their owners gone instead of half-destroyed.
    delete m_updates;
    delete m_ws;
    delete m_keys;
    delete m_orders;
    delete m_auth;
    delete m_api;
}

AuthProvider* AppContext::auth()
{
    if (!m_auth) {
        m_auth = new AuthProvider(m_api, this);
        linkSignOut(m_auth, m_keys);
        linkSignOut(m_auth, m_orders);
    }
    return m_auth;
}

KeyProvider* AppContext::keys()
{
    if (!m_keys) {
        m_keys = new KeyProvider(m_api, this);
        linkSignOut(m_auth, m_keys);
    }
    return m_keys;
}

OrdersOut* AppContext::orders()
{
    if (!m_orders) {
        m_orders = new OrdersOut(this);
        linkSignOut(m_auth, m_orders);
    }
    return m_orders;
}

WSService* AppContext::ws()
{
    if (!m_ws)
        m_ws = new WSService(m_api, this);
    return m_ws;
}

AppUpdateService* AppContext::updates()
{
    if (!m_updates)
        m_updates = new AppUpdateService(m_config, this);
    return m_updates;
}

} // namespace velmar
