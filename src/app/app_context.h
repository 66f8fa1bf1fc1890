#pragma once

#include "app/config.h"

#include <QObject>

namespace velmar {

class ApiClient;
class AuthProvider;
class KeyProvider;
class OrdersOut;
class WSService;
class AppUpdateService;

// The shared objects of one running client, created by the root and handed to
// every page by reference. No globals: tests run several in one process.
class AppContext : public QObject {
    Q_OBJECT
public:
    explicit AppContext(AppConfig config, QObject* parent = nullptr);
    ~AppContext() override;

    const AppConfig& config() const { return m_config; }
    // Loads the TLS backend (plugin, OpenSSL: milliseconds) on a pool thread, so
    // that the first live channel does not do it on the UI thread; once per process.
    static void warmUpTls();
    ApiClient* api() const { return m_api; }

    // Created on first use; live as long as the context.
    AuthProvider* auth();
    KeyProvider* keys();
    // The opens and closes out, shared by every screen.
    OrdersOut* orders();
    // The trading push channel: one per running client.
    WSService* ws();
    // Self-update: manifest, download, installer start, postponed release.
    AppUpdateService* updates();

private:
    AppConfig m_config;
    ApiClient* m_api = nullptr;
    AuthProvider* m_auth = nullptr;
    KeyProvider* m_keys = nullptr;
    OrdersOut* m_orders = nullptr;
    WSService* m_ws = nullptr;
    AppUpdateService* m_updates = nullptr;
};

} // namespace velmar
