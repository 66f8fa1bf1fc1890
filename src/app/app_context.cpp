#include "app/app_context.h"

#include "providers/auth_provider.h"
#include "providers/key_provider.h"
#include "services/api_client.h"

namespace velmar {

AppContext::AppContext(AppConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_api(new ApiClient(m_config, this))
{
}

AppContext::~AppContext() = default;

AuthProvider* AppContext::auth()
{
    if (!m_auth)
        m_auth = new AuthProvider(m_api, this);
    return m_auth;
}

KeyProvider* AppContext::keys()
{
    if (!m_keys)
        m_keys = new KeyProvider(m_api, this);
    return m_keys;
}

} // namespace velmar
