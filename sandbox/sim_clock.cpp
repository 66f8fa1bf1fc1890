#include "sandbox/sim_clock.h"

#include <QDateTime>
#include <algorithm>
#include <bit>
#include <cmath>

namespace sandbox {

SimRandom::SimRandom(quint64 seed)
{
    quint64 x = seed;
    for (auto& word : m_state) {
        quint64 z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
}

quint64 SimRandom::next()
{
    const quint64 result = std::rotl(m_state[1] * 5, 7) * 9;
    const quint64 t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = std::rotl(m_state[3], 45);
    return result;
}

double SimRandom::uniform(double lo, double hi)
{
    return lo + (hi - lo) * (double(next() >> 11) * 0x1.0p-53);
}

double SimRandom::normal()
{
    if (m_hasSpare) {
        m_hasSpare = false;
        return m_spare;
    }
    // Marsaglia's polar form: no trigonometry.
    double u = 0, v = 0, s = 0;
    do {
        u = uniform(-1, 1);
        v = uniform(-1, 1);
        s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double f = std::sqrt(-2 * std::log(s) / s);
    m_spare = v * f;
    m_hasSpare = true;
    return u * f;
}

SimClock::SimClock(double speed, std::function<void(qint64)> advance, QObject* parent)
    : QObject(parent), m_speed(std::max(0.0, speed)), m_advance(std::move(advance))
{
    m_timer.setInterval(250);
    connect(&m_timer, &QTimer::timeout, this, &SimClock::onTimer);
}

void SimClock::setIntervalMs(int ms)
{
    m_timer.setInterval(std::max(10, ms));
}

void SimClock::setRunning(bool on)
{
    if (on && m_speed > 0) {
        m_lastWall = QDateTime::currentMSecsSinceEpoch();
        m_timer.start();
    } else {
        m_timer.stop();
    }
}

void SimClock::onTimer()
{
    const qint64 wall = QDateTime::currentMSecsSinceEpoch();
    const qint64 elapsed = std::clamp<qint64>(wall - m_lastWall, 0, 5000);
    m_lastWall = wall;
    m_advance(qint64(double(elapsed) * m_speed));
}

} // namespace sandbox
