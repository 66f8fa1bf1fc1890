#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

namespace velmar {

// The opens and closes out, by credential, for every screen at once: a screen
// opened later, or another screen showing the same position, must not send
// the same order again while the first is out. An entry goes when its request
// ends, whether or not the screen that sent it is still there, and with a
// sign-out.
class OrdersOut : public QObject {
    Q_OBJECT
public:
    enum class Kind { Open, Close };

    // Held by the request for as long as it is out.
    class Mark {
    public:
        Mark() = default;
        Mark(Mark&& other) noexcept;
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        Mark& operator=(Mark&&) = delete;
        ~Mark();
        // False when the same order was out already: send nothing.
        bool held() const { return !m_owner.isNull(); }

    private:
        friend class OrdersOut;
        QPointer<OrdersOut> m_owner;
        QString m_key;
        quint64 m_token = 0;
    };

    using QObject::QObject;

    // item: the symbol of an open, the order id of a close.
    Mark begin(Kind kind, const QString& keyId, const QString& item);
    bool isOut(Kind kind, const QString& keyId, const QString& item) const;
    // Forgets every entry (sign-out): the requests still out release nothing.
    void clear();

Q_SIGNALS:
    void changed();

private:
    static QString keyOf(Kind kind, const QString& keyId, const QString& item);
    void release(const QString& key, quint64 token);

    QHash<QString, quint64> m_out;  // entry -> token of the request holding it
    quint64 m_lastToken = 0;
};

} // namespace velmar
