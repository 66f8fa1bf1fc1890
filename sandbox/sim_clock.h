#pragma once

// Pieces both simulated markets share: a seeded generator that gives the same
// sequence on every platform, and the wall-clock timer that moves simulated time.

#include <QObject>
#include <QTimer>
#include <functional>

namespace sandbox {

// xoshiro256** seeded through splitmix64: fast even unoptimised.
class SimRandom {
public:
    explicit SimRandom(quint64 seed);
    quint64 next();
    double uniform(double lo, double hi);
    // A standard normal value; pairs are made together, the second kept for the next call.
    double normal();

private:
    quint64 m_state[4] = {};
    double m_spare = 0;
    bool m_hasSpare = false;
};

// Calls `advance` with the simulated milliseconds that passed since the last tick
// (wall time times speed; a stall counts at most 5 s). Speed 0 never ticks.
class SimClock : public QObject {
public:
    SimClock(double speed, std::function<void(qint64 simMs)> advance, QObject* parent = nullptr);
    double speed() const { return m_speed; }
    void setIntervalMs(int ms);
    void setRunning(bool on);

private:
    void onTimer();

    double m_speed;
    std::function<void(qint64)> m_advance;
    QTimer m_timer;
    qint64 m_lastWall = 0;
};

} // namespace sandbox
