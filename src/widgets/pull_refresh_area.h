#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <functional>

namespace velmar {

class Spinner;

// A vertical scroll area with desktop pull-to-refresh: dragging the content down
// past the top, wheeling up past the top, or pressing F5 runs the refresh, and an
// accent spinner shows at the top until it ends. One refresh at a time.
class PullRefreshArea : public QScrollArea {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<>()>;

    explicit PullRefreshArea(QWidget* parent = nullptr);
    ~PullRefreshArea() override;

    // The refresh; the indicator stays until the returned task ends.
    void setOnRefresh(Handler handler) { m_handler = std::move(handler); }
    // Sets the scrolled content (resizable to the viewport width) and watches it
    // and its descendants for drags.
    void setContent(QWidget* content);

    bool isRefreshing() const { return m_refreshing; }
    // How far the current drag or wheel has pulled, 0..1 of the trigger distance.
    qreal pullProgress() const;
    Spinner* indicator() const { return m_spinner; }

    // Pixels of drag past the top that trigger a refresh.
    static constexpr int kDragTrigger = 80;
    // Wheel delta (eighths of a degree) past the top that triggers a refresh: two notches.
    static constexpr int kWheelTrigger = 240;

public Q_SLOTS:
    // Runs the refresh unless one is running.
    void refresh();

Q_SIGNALS:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void watch(QObject* object);
    bool atTop() const;
    void setPull(qreal pixels);
    void placeIndicator();
    void finish();

    Handler m_handler;
    Spinner* m_spinner;
    class PullIndicator* m_pullView;
    bool m_refreshing = false;
    // Drag tracking
    bool m_pressed = false;
    bool m_dragging = false;
    qreal m_pressY = 0;
    qreal m_pull = 0;
    // Wheel tracking: past-the-top deltas within a short burst add up.
    int m_wheelAccum = 0;
    QTimer m_wheelReset;
};

} // namespace velmar
